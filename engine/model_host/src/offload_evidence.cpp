/*
 * Reads the end of a server log and either judges from it whether model weights reached a GPU or
 * condenses it for display. read_window supplies a bounded run of bytes, and invalid UTF-8 is
 * replaced before patterns or line splitting see the text. The offload report keeps the largest
 * layer count and the largest buffer size its two line patterns find, and its verdict rests on the
 * buffer alone. Of the two summaries, log_tail keeps the last lines as they are, while
 * log_decisive_lines picks error lines from the front and adds the latest lines from the back.
 */
#include "model_host/offload_evidence.hpp"

#include "core/handles.hpp"
#include "core/pattern.hpp"
#include "core/py.hpp"
#include "core/utf8.hpp"
#include "log_numbers.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace model_host {

namespace {

// The bytes of the file from max(`from`, size - `window`) to its end as it is now (at
// most `window` bytes), or nothing when it cannot be opened or read.
std::optional<std::string> read_window(const std::filesystem::path& path, std::uint64_t from,
                                       std::uint64_t window) {
    core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    if (!fd || ::fstat(fd.get(), &info) != 0) {
        return std::nullopt;
    }
    const auto size = static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0));
    // With size 1000 and window 300, a `from` of 200 starts at 700 and a `from` of 900 starts at
    // 900. A `from` at or past the end gives an empty string, which callers can tell from the
    // nothing of a failed open or read.
    const std::uint64_t start = std::max(from, size > window ? size - window : 0);
    std::string bytes;
    if (start >= size) {
        return bytes;
    }
    bytes.resize(static_cast<std::size_t>(std::min(size - start, window)));
    std::size_t held = 0;
    // pread may return fewer bytes than asked or be interrupted by a signal, so it is repeated
    // from the explicit offset until the buffer is full.
    while (held < bytes.size()) {
        const ssize_t got = ::pread(fd.get(), bytes.data() + held, bytes.size() - held,
                                    static_cast<off_t>(start + held));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        // The file became shorter after fstat; the resize below drops the bytes that were not
        // filled.
        if (got == 0) {
            break;
        }
        held += static_cast<std::size_t>(got);
    }
    bytes.resize(held);
    return bytes;
}

// Matches an escape, a bracket, digits or semicolons and one letter, as in ESC[1;31m. Like the
// other patterns here, it is compiled once, on first use.
const core::Pattern& colour_sequence() {
    static const core::Pattern pattern("\\x1b\\[[0-9;]*[A-Za-z]");
    return pattern;
}

// Matches text such as "offloaded 33/35 layers to GPU". Group 1 is the first number, here 33; the
// total after the slash is optional and not captured.
const core::Pattern& layers_line() {
    static const core::Pattern pattern("\\boffloaded\\s+(\\d+)(?:/\\d+)?\\s+layers?\\s+to\\s+GPU",
                                       core::Pattern::IGNORE_CASE);
    return pattern;
}

// Matches text such as "CUDA0 model buffer size = 2048.50 MiB": group 1 is the backend, 2 the
// device index, 3 the size. A CPU buffer line does not match. The size class also admits "1.2.3",
// which decimal_number turns down later.
const core::Pattern& buffer_line() {
    static const core::Pattern pattern(
        "\\b(CUDA|Vulkan)(\\d+)\\s+model\\s+buffer\\s+size\\s*=\\s*([\\d.]+)\\s*MiB",
        core::Pattern::IGNORE_CASE);
    return pattern;
}

// A size as round() and str() write it: ties to even, no decimals.
std::string whole_mib(double value) {
    // The largest double has 309 digits before the point, so any finite value fits and the
    // conversion's error code needs no check. In the default rounding mode 2.5 gives "2" and 3.5
    // gives "4".
    char buffer[400];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, std::nearbyint(value),
                                       std::chars_format::fixed, 0);
    return std::string(buffer, written.ptr);
}

// Separates the two unverified outcomes of a readable log: text without evidence, and nothing
// written yet.
bool only_space(std::string_view text) {
    return core::py_strip(text).empty();
}

} // namespace

core::Json GpuOffloadReport::to_json() const {
    core::Json record = core::Json::object();
    record["verified"] = verified;
    record["backend"] = backend ? core::Json(*backend) : core::Json(nullptr);
    record["layers"] = layers;
    record["gpu_buffer_mib"] = gpu_buffer_mib;
    record["reason"] = reason;
    return record;
}

// `offset` keeps older log content out of the evidence: a caller that passes the log's size from
// before a start sees that start's lines only. When more than EVIDENCE_WINDOW_BYTES follow the
// offset, the earliest of them are not read.
GpuOffloadReport gpu_offload_report(const std::filesystem::path& log_path, std::uint64_t offset,
                                    std::optional<std::string_view> backend) {
    GpuOffloadReport report;
    if (backend) {
        report.backend = std::string(*backend);
    }
    std::optional<std::string> bytes = read_window(log_path, offset, EVIDENCE_WINDOW_BYTES);
    if (!bytes) {
        report.reason = "Файл журнала недоступен";
        return report;
    }
    // A log in valid UTF-8 (the usual case) is used as it was read, without a copy.
    std::string text =
        core::is_valid_utf8(*bytes) ? std::move(*bytes) : core::utf8_replace_invalid(*bytes);
    // The server runs with colours off; a log written with them has its sequences removed.
    if (text.find('\x1b') != std::string::npos) {
        // Sequences go before matching because one in the middle of a line, say between "size ="
        // and the number, would keep the pattern from matching.
        text = colour_sequence().replace_all(text, "");
    }

    layers_line().for_each_groups(text, [&](const core::Pattern::Groups& groups) {
        if (const std::optional<std::int64_t> count = detail::digits_value(groups[1])) {
            // The largest count wins, whatever the order of the lines: 10 and then 33 leaves 33.
            // Buffer sizes are treated likewise and are not summed, so devices with 2000 and 3000
            // MiB report 3000.
            report.layers = std::max(report.layers, *count);
        }
    });
    // Both sides are lowered because the pattern ignores case. An empty `wanted` accepts CUDA and
    // Vulkan lines alike.
    const std::string wanted = backend ? core::ascii_lower(*backend) : std::string();
    buffer_line().for_each_groups(text, [&](const core::Pattern::Groups& groups) {
        if (!wanted.empty() && core::ascii_lower(groups[1]) != wanted) {
            return;
        }
        // The server writes these as plain decimals; anything else is no evidence.
        if (const std::optional<double> size = detail::decimal_number(groups[3])) {
            report.gpu_buffer_mib = std::max(report.gpu_buffer_mib, *size);
        }
    });

    // The layer count does not affect the verdict, only the wording: a log that claims offloaded
    // layers but has no matching buffer line stays unverified.
    report.verified = report.gpu_buffer_mib > 0.0;
    const std::string size = whole_mib(report.gpu_buffer_mib);
    if (report.verified && report.layers > 0) {
        report.reason = "GPU: " + std::to_string(report.layers) + " слоёв, " + size +
                        " МиБ весов на устройстве";
    } else if (report.verified) {
        report.reason = "GPU: " + size + " МиБ весов на устройстве";
    } else if (!only_space(text)) {
        report.reason = "Нет подтверждения размещения весов на GPU. Если в логе присутствует "
                        "только CPU model buffer, CUDA/Vulkan не загрузилась.";
    } else {
        report.reason = "Журнал сервера пуст или ещё не записан";
    }
    return report;
}

bool gpu_offload_verified(const std::filesystem::path& log_path, std::uint64_t offset,
                          std::optional<std::string_view> backend) {
    return gpu_offload_report(log_path, offset, backend).verified;
}

// Two limits apply in turn, first whole lines, then characters, and zero switches either off.
// `max_bytes` is compared with code points, so Cyrillic text may take more bytes than that number.
// The window can begin in the middle of a line, which makes the first line a fragment.
std::string log_tail(const std::filesystem::path& path, const LogTailOptions& options) {
    const std::optional<std::string> bytes = read_window(path, 0, LOG_TAIL_WINDOW_BYTES);
    if (!bytes) {
        return "(лог не найден)";
    }
    const std::vector<std::string> lines = core::py_splitlines(core::utf8_replace_invalid(*bytes));
    const std::size_t first = options.max_lines == 0 || options.max_lines >= lines.size()
                                  ? 0
                                  : lines.size() - options.max_lines;
    std::string joined;
    for (std::size_t i = first; i < lines.size(); ++i) {
        if (i > first) {
            joined += '\n';
        }
        joined += lines[i];
    }
    const std::size_t characters = core::code_point_count(joined);
    if (options.max_bytes == 0 || characters <= options.max_bytes) {
        return joined;
    }
    // Skip the leading characters that fall outside the limit.
    std::size_t skip = characters - options.max_bytes;
    std::size_t at = 0;
    // Each pass moves over a lead byte and its continuation bytes, so the cut falls between
    // characters. With 10 characters and a limit of 4, six are skipped and the last four remain.
    while (skip > 0 && at < joined.size()) {
        ++at;
        while (at < joined.size() && (static_cast<unsigned char>(joined[at]) & 0xC0) == 0x80) {
            ++at;
        }
        --skip;
    }
    return joined.substr(at);
}

namespace {

// The server's entry without its "0.00.014.538 " timestamp, trimmed.
std::string_view without_timestamp(std::string_view line) {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
        line.remove_prefix(1);
    }
    // Any first word made of digits and points counts as the timestamp, so "12 slots" becomes
    // "slots" as well. A number with no space after it is kept. The result is a view into the
    // caller's line.
    const std::size_t space = line.find(' ');
    const std::string_view first = line.substr(0, space);
    const bool stamp = space != std::string_view::npos && !first.empty() &&
                       first.find_first_not_of("0123456789.") == std::string_view::npos;
    if (stamp) {
        line.remove_prefix(space + 1);
    }
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) {
        line.remove_suffix(1);
    }
    return line;
}

// An error entry ("E" level) or a line that reports an error or a failure.
bool is_decisive(std::string_view entry) {
    // The level letter counts only at the very start, so the timestamp has to be removed before
    // this call. The words below are found anywhere, inside longer ones too: "failed" matches
    // through "fail".
    if (entry.starts_with("E ")) {
        return true;
    }
    const std::string folded = core::ascii_lower(entry);
    for (const std::string_view word :
         {"error", "fail", "couldn't", "cannot", "unable", "exiting due to", "abort"}) {
        if (folded.find(word) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// The first `limit` characters of `text`.
std::string first_characters(const std::string& text, std::size_t limit) {
    // The ellipsis comes on top of the limit: "abcdef" with limit 3 becomes "abc…". A text that
    // fits is returned unchanged.
    std::size_t at = 0;
    for (std::size_t taken = 0; taken < limit && at < text.size(); ++taken) {
        ++at;
        while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) {
            ++at;
        }
    }
    return at < text.size() ? text.substr(0, at) + "…" : text;
}

} // namespace

std::string log_decisive_lines(const std::filesystem::path& path,
                               const DecisiveLinesOptions& options) {
    const std::optional<std::string> bytes = read_window(path, 0, DECISIVE_WINDOW_BYTES);
    if (!bytes) {
        return "(лог не найден)";
    }
    // Colour sequences are removed before the lines are examined; one standing before "E " would
    // hide the error level.
    const std::string text = colour_sequence().replace_all(core::utf8_replace_invalid(*bytes), "");
    const std::vector<std::string> lines = core::py_splitlines(text);
    // A load failure writes its error lines twice (the fitting step's trial load first):
    // each entry counts once, where it first appears.
    std::vector<bool> chosen(lines.size(), false);
    std::vector<std::string> seen;
    // Entries are compared without timestamps, so one message logged at two moments counts once.
    // Asking also records the entry, and both passes share the list. It holds at most max_decisive
    // + last_lines entries, which keeps the linear search short.
    const auto fresh = [&](std::string_view entry) {
        if (std::find(seen.begin(), seen.end(), entry) != seen.end()) {
            return false;
        }
        seen.emplace_back(entry);
        return true;
    };
    std::size_t decisive = 0;
    for (std::size_t i = 0; i < lines.size() && decisive < options.max_decisive; ++i) {
        const std::string_view entry = without_timestamp(lines[i]);
        // The order of the two tests matters: asking fresh first would record ordinary lines as
        // seen, and the second pass would then drop them as repeats.
        if (is_decisive(entry) && fresh(entry)) {
            chosen[i] = true;
            ++decisive;
        }
    }
    std::size_t last = 0;
    for (std::size_t i = lines.size(); i > 0 && last < options.last_lines; --i) {
        const std::string_view entry = without_timestamp(lines[i - 1]);
        if (entry.empty()) {
            continue;
        }
        if (!chosen[i - 1] && fresh(entry)) {
            chosen[i - 1] = true;
        }
        // Lines already chosen or repeated count too, so this pass covers the last `last_lines`
        // non-empty lines and may add fewer than that.
        ++last;
    }
    std::string joined;
    std::optional<std::size_t> previous;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!chosen[i]) {
            continue;
        }
        if (previous) {
            // Neighbouring lines are joined directly and a gap is marked: indices 2, 3 and 7 put a
            // plain newline between the first two and an ellipsis line before the third.
            joined += *previous + 1 == i ? "\n" : "\n…\n";
        }
        joined += first_characters(lines[i], options.max_line_characters);
        previous = i;
    }
    // The total limit cuts from the end, so the earliest chosen lines survive and the latest go
    // first.
    return first_characters(joined, options.max_characters);
}

} // namespace model_host
