// The diagnose action: the GPU report and a fresh look at the running editor's open
// project and timeline, as lines of text for the user.
#include "engine_service/session.hpp"

#include "core/errors.hpp"

#include <string>
#include <vector>

namespace engine_service {

namespace {

// A new connection, never the session's own, so the scan and its review stay as they are.
std::string resolve_line() {
    // The live link to the running editor is not part of this build; its failure is the
    // line, as any failure to connect would be.
    constexpr const char* UNAVAILABLE = "Эта операция пока недоступна в этой версии программы.";
    return std::string("Resolve: ") + UNAVAILABLE;
}

} // namespace

void BackendSession::diagnose(const core::Json& params, core::Json& extras) {
    const auto given = params.find("target");
    const core::Json target = given == params.end() ? core::Json("all") : *given;
    if (target != "all" && target != "gpu" && target != "resolve") {
        throw core::ValueError("Неизвестный вид диагностики.");
    }
    std::vector<std::string> lines;
    if (target != "resolve") {
        _diagnose_gpu(lines, extras);
    }
    if (target != "gpu") {
        lines.push_back(resolve_line());
    }
    std::string text;
    for (std::size_t index = 0; index < lines.size(); ++index) {
        text += (index == 0 ? "" : "\n") + lines[index];
    }
    extras["diagnostic_text"] = text;
    status = "Диагностика завершена.";
}

} // namespace engine_service
