// export_report (the ReviewReport file) and open_logs.
#include "engine_service/session.hpp"

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/py.hpp"
#include "request_path.hpp"

#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace engine_service {

namespace {

// Creates `path` (never replacing anything) and writes `text`; a file that could not be
// written completely is removed again, so no half report stays behind.
void write_new_file(const std::filesystem::path& path, const std::string& text) {
    // O_EXCL joins the existence test and the creation in one step: a file that appears after the
    // caller's own check makes the open fail with EEXIST and is not overwritten.
    core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd) {
        core::throw_os_error(errno, path);
    }
    try {
        core::write_all(fd.get(), text, path);
        // Closed inside the try, so an OSError raised on closing also removes the file.
        fd.close();
    } catch (const core::OSError&) {
        fd.reset();
        ::unlink(path.c_str());
        throw;
    }
}

} // namespace

void BackendSession::export_report(const core::Json& params, core::Json& extras) {
    static const std::string refusal = "Укажите новое имя отчёта .json или .txt.";
    const auto given = params.find("path");
    const std::filesystem::path target =
        request_path(given == params.end() ? core::Json("") : *given, refusal);
    // Lowercased for the comparison only: "Report.JSON" passes as ".json" and keeps its spelling
    // on disk. Both suffixes get the same JSON text.
    const std::string suffix = core::ascii_lower(core::path_suffix(target));
    if ((suffix != ".json" && suffix != ".txt") || something_exists(target)) {
        throw core::ValueError(refusal);
    }
    core::Json report = core::Json::object();
    report["created_at"] = core::engine_time_text();
    // Taken before the status changes below, so the report holds the message of the previous
    // action.
    report["snapshot"] = snapshot();
    report["last_apply"] = last_apply;
    write_new_file(target, core::dump_file(report));
    // Reached only once the file is complete; a failed write leaves the answer and the status
    // untouched.
    extras["report_path"] = target.string();
    status = "Отчёт сохранён.";
}

void BackendSession::open_logs(core::Json& extras) {
    std::error_code code;
    // A directory that already exists is no error here, so repeated calls succeed.
    std::filesystem::create_directories(log_dir, code);
    if (code) {
        core::throw_os_error(code, log_dir);
    }
    extras["report_path"] = log_dir.string();
}

} // namespace engine_service
