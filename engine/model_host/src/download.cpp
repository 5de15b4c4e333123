/*
 * Fetches one file over HTTPS into a ".part" neighbour, resumes it where possible, and gives it
 * its final name only after its SHA-256 matches. Control runs straight through: an already correct
 * target ends the work early, otherwise the held length decides the request, the response decides
 * between appending and starting over, and the block loop writes and reports. The running count of
 * held bytes ties these steps together and must match the length of the partial file. Interrupted
 * transfers keep that file for the next call, while a wrong digest deletes it.
 */
#include "model_host/download.hpp"
#include "core/py.hpp"

#include "core/errors.hpp"
#include "core/files.hpp"
#include "seams.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace model_host {

namespace {

// A count as the host's "{:.0f}" writes it.
std::string whole(double value) {
    // The largest value passed in is a percentage below about 1.9e21, which is 22 digits, so the
    // conversion cannot run out of room.
    char buffer[64];
    const auto written =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 0);
    return std::string(buffer, written.ptr);
}

// For 500 of 2000 bytes of a.bin the line reads "@@download|a.bin|500|2000". Callers pass a total
// of 0 when the size is unknown.
std::string machine_line(const std::string& name, std::uint64_t held, std::uint64_t total) {
    return "@@download|" + name + "|" + std::to_string(held) + "|" + std::to_string(total);
}

std::string readable_line(const std::string& name, std::uint64_t held,
                          const std::optional<std::uint64_t>& total) {
    std::string line = name + ": " + whole(static_cast<double>(held) / 1000000.0) + " МБ";
    // Leaves out the total and the percentage when the size is unknown or zero, which also avoids
    // a division by zero. Megabytes are decimal: 250000000 of 1000000000 bytes gives 250, 1000 and
    // 25%.
    if (total && *total != 0) {
        line += " / " + whole(static_cast<double>(*total) / 1000000.0) + " МБ (" +
                whole(100.0 * static_cast<double>(held) / static_cast<double>(*total)) + "%)";
    }
    return line;
}

// Decimal ASCII digits only (no sign, no space); saturates far above any size limit.
std::optional<std::uint64_t> content_length(const std::optional<std::string>& header) {
    if (!header || header->empty()) {
        return std::nullopt;
    }
    constexpr std::uint64_t CEILING = 1000000000000000000ULL;
    std::uint64_t value = 0;
    for (const char c : *header) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        // Clamping after each digit keeps the next step within 64 bits: the ceiling times ten plus
        // nine is about 1.0e19, below the limit of about 1.8e19.
        value = std::min(value * 10 + static_cast<unsigned>(c - '0'), CEILING);
    }
    return value;
}

// Length of the partial file when it is a regular file (a link is not followed), else 0.
std::uint64_t partial_length(const std::filesystem::path& partial) {
    struct stat info {};
    if (::lstat(partial.c_str(), &info) != 0) {
        if (errno == ENOENT) {
            return 0;
        }
        core::throw_os_error(errno, partial);
    }
    return S_ISREG(info.st_mode) ? static_cast<std::uint64_t>(info.st_size) : 0;
}

void remove_if_present(const std::filesystem::path& path) {
    // A file that is already gone counts as success; other errors are raised.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        core::throw_os_error(errno, path);
    }
}

} // namespace

std::filesystem::path partial_path(const std::filesystem::path& target) {
    // Staying in the target's folder keeps both names on one file system, which the closing rename
    // needs.
    return target.parent_path() / (target.filename().string() + ".part");
}

void download_verified(const std::string& url, const std::filesystem::path& target,
                       const std::string& digest, const ProgressCallback& progress,
                       const DownloadOptions& options) {
    if (!_good_digest(digest) || !url.starts_with("https://")) {
        throw core::ValueError("Загрузка разрешена только по HTTPS с корректным SHA-256.");
    }
    // Digests are compared by plain equality below, so an upper-case digest from the caller is
    // lowered once here.
    const std::string expected = core::ascii_lower(digest);
    const std::string name = target.filename().string();
    const std::filesystem::path folder = target.parent_path();

    core::with_os_errors([&] { std::filesystem::create_directories(folder); });
    std::error_code code;
    if (std::filesystem::is_regular_file(target, code) && sha256(target) == expected) {
        _status(progress, "SHA-256 OK: " + name + " (повторная загрузка не нужна)");
        return;
    }
    const std::filesystem::path partial = partial_path(target);
    // symlink_status looks at the link itself, so a dangling link is found and removed too. What
    // stands here has failed the digest check or is no regular file.
    if (std::filesystem::exists(std::filesystem::symlink_status(target, code))) {
        core::with_os_errors([&] { std::filesystem::remove(target); });
    }
    std::uint64_t existing = partial_length(partial);
    // Deleting the oversized partial file lets the next call start from zero instead of failing
    // here again.
    if (existing > options.max_bytes) {
        remove_if_present(partial);
        throw core::RuntimeError("Незавершённая загрузка превышает допустимый размер.");
    }
    HttpHeaders headers;
    if (existing > 0) {
        headers.emplace_back("Range", "bytes=" + std::to_string(existing) + "-");
    }
    std::unique_ptr<HttpResponse> response;
    try {
        response = _open(url, headers, std::chrono::seconds(60));
    } catch (const core::Error& failure) {
        core::RuntimeError wrapped("Не удалось загрузить " + name + ": " + failure.what());
        wrapped.set_cause(std::current_exception());
        throw wrapped;
    }

    // Only status 206 means the server honoured the range. Any other response that gets here is
    // taken as the whole file, so the count returns to 0 and the partial file is truncated on
    // opening.
    const bool resumes = existing > 0 && response->status() == 206;
    if (resumes) {
        const std::string range = response->header("Content-Range").value_or("");
        // With 1000 bytes held the header must begin with "bytes 1000-"; appending from any other
        // start would put the data in the wrong place.
        if (!range.starts_with("bytes " + std::to_string(existing) + "-")) {
            throw core::RuntimeError("Сервер прислал неправильный Content-Range.");
        }
    } else {
        existing = 0;
    }
    std::optional<std::uint64_t> complete_size;
    if (const auto announced = content_length(response->header("Content-Length"))) {
        // For a resumed transfer Content-Length covers only the rest: 1000 held plus 4000
        // announced makes 5000.
        complete_size = existing + *announced;
    }
    if (complete_size && *complete_size > options.max_bytes) {
        throw core::RuntimeError("Загружаемый файл превышает ожидаемый размер.");
    }
    if (complete_size && *complete_size != 0) {
        // Bytes already in the partial file occupy their space, so only the missing ones and the
        // reserve are asked for.
        const std::uint64_t remaining = *complete_size > existing ? *complete_size - existing : 0;
        if (seams::free_space(folder) < remaining + FREE_SPACE_RESERVE) {
            throw core::RuntimeError("Недостаточно свободного места для загрузки модели.");
        }
    }
    _status(progress, machine_line(name, existing, complete_size.value_or(0)));

    // The partial file is never reached through a link.
    core::UniqueFd out(
        ::open(partial.c_str(),
               O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (resumes ? O_APPEND : O_TRUNC), 0644));
    if (!out) {
        core::throw_os_error(errno, partial);
    }
    bool first = true;
    double last_report = 0.0;
    for (;;) {
        const std::string block = response->read(DOWNLOAD_BLOCK_BYTES);
        if (block.empty()) {
            break;
        }
        existing += block.size();
        // Checked before the write, so the limit also holds when the server announced no length or
        // sends more than it announced.
        if (existing > options.max_bytes) {
            throw core::RuntimeError("Загрузка превышает допустимый размер.");
        }
        core::write_all(out.get(), block, partial);
        const double now = seams::monotonic_seconds();
        // The first block is reported at once; later reports wait for the interval, measured on a
        // monotonic clock that changes to the system time do not disturb.
        if (first || now - last_report >= PROGRESS_INTERVAL_SECONDS) {
            _status(progress, machine_line(name, existing, complete_size.value_or(0)));
            _status(progress, readable_line(name, existing, complete_size));
            last_report = now;
            first = false;
        }
    }
    // The contents are flushed before the rename, so the final name does not reach the disk ahead
    // of the data.
    core::sync_fd(out.get(), partial);
    out.close();
    _status(progress, machine_line(name, existing, complete_size.value_or(0)));
    // Without an announced length a cut cannot be noticed here, and the digest check has to catch
    // it.
    if (complete_size && existing != *complete_size) {
        throw core::RuntimeError("Скачивание оборвалось; частичный файл сохранён.");
    }
    response.reset();

    _status(progress, "Проверка SHA-256: " + name + "...");
    if (sha256(partial) != expected) {
        // A kept bad file would be resumed next time and could never match.
        remove_if_present(partial);
        throw core::RuntimeError("SHA-256 не совпал: " + name + ". Файл отброшен.");
    }
    // rename replaces the name in one step, so other processes never see a half-written target.
    if (std::rename(partial.c_str(), target.c_str()) != 0) {
        core::throw_os_error(errno, target);
    }
    // The new name is a change to the folder, which needs its own flush to survive a power loss.
    core::sync_directory(folder);
    _status(progress, "Файл готов, SHA-256 OK: " + name);
}

} // namespace model_host
