/*
 * Picks the graphics adapter to report and describes it as a GpuInfo. detected_gpu() asks
 * nvidia-smi first and, when that gives no usable text, has _adapter_info() choose from the
 * system's list in _adapter_names(); if neither finds one, it returns a default GpuInfo.
 * _nvidia_driver_info() stands apart and turns a plain nvidia-smi run into a short text. Both run
 * the program through one helper that turns a failed start or a time-out into an empty result, so
 * neither reaches the caller as an exception.
 */
#include "model_host/gpu_detection.hpp"

#include "child_output.hpp"
#include "core/errors.hpp"
#include "core/pattern.hpp"
#include "core/py.hpp"
#include "core/text_case.hpp"
#include "log_numbers.hpp"
#include "seams.hpp"

#include <algorithm>
#include <array>

namespace model_host {

namespace {

// These words, like the other lists, are lower case because they are searched for in lower-cased
// names. An excluded word wins even if the name also holds an adapter word.
constexpr std::array<std::string_view, 3> EXCLUDED_WORDS = {"microsoft basic", "remote display",
                                                            "virtual"};
// The union of NVIDIA_WORDS, AMD_WORDS and "intel". _adapter_info() relies on this when it calls
// whatever is neither of the first two "intel", so a new word for another vendor needs a case
// there too.
constexpr std::array<std::string_view, 7> ADAPTER_WORDS = {"nvidia", "geforce", "quadro", "rtx",
                                                           "radeon", "amd",     "intel"};
constexpr std::array<std::string_view, 4> NVIDIA_WORDS = {"nvidia", "geforce", "rtx", "quadro"};
constexpr std::array<std::string_view, 2> AMD_WORDS = {"radeon", "amd"};

template <std::size_t N>
bool has_word(const std::string& lower, const std::array<std::string_view, N>& words) {
    return std::any_of(words.begin(), words.end(), [&](std::string_view word) {
        return lower.find(word) != std::string::npos;
    });
}

// A run that ends with a non-zero exit code still returns its output; the callers judge the code.
// `failure` is written only when nothing is returned.
std::optional<detail::ChildOutput> nvidia_smi(std::vector<std::string> arguments,
                                              std::chrono::milliseconds timeout,
                                              std::string* failure = nullptr) {
    try {
        return detail::run_child({.program = "nvidia-smi",
                                  .arguments = std::move(arguments),
                                  .timeout = seams::child_timeout(timeout)});
    } catch (const core::OSError& error) {
        if (failure != nullptr) {
            *failure = error.what();
        }
    } catch (const core::TimeoutExpired& error) {
        if (failure != nullptr) {
            *failure = error.what();
        }
    }
    return std::nullopt;
}

} // namespace

core::Json GpuInfo::to_json() const {
    core::Json record = core::Json::object();
    record["available"] = available;
    record["vendor"] = vendor;
    record["name"] = name;
    record["driver_major"] = driver_major;
    return record;
}

std::optional<GpuInfo> _adapter_info(const std::vector<std::string>& names) {
    // The first acceptable name wins, so the order of the list decides between two adapters.
    // driver_major keeps its default, as a name says nothing about the driver.
    for (const std::string& listed : names) {
        const std::string name = core::py_strip(listed);
        const std::string lower = core::unicode_lower(name);
        if (name.empty() || has_word(lower, EXCLUDED_WORDS) || !has_word(lower, ADAPTER_WORDS)) {
            continue;
        }
        GpuInfo info;
        info.available = true;
        info.vendor = has_word(lower, NVIDIA_WORDS) ? "nvidia"
                      : has_word(lower, AMD_WORDS)  ? "amd"
                                                    : "intel";
        info.name = name;
        return info;
    }
    return std::nullopt;
}

GpuInfo detected_gpu() {
    const std::optional<detail::ChildOutput> answer = nvidia_smi(
        {"--query-gpu=name,driver_version", "--format=csv,noheader"}, std::chrono::seconds(7));
    if (answer && answer->exit_code == 0) {
        const std::string trimmed = core::py_strip(answer->output);
        if (!trimmed.empty()) {
            // Only the first adapter listed is used. The trimmed text is not empty, so there is a
            // first line to take.
            const std::string first = core::py_splitlines(trimmed).front();
            std::vector<std::string> fields;
            std::size_t start = 0;
            for (;;) {
                const std::size_t comma = first.find(',', start);
                // At the last field comma is npos, and the huge count makes substr run to the end
                // of the line.
                fields.push_back(core::py_strip(first.substr(start, comma - start)));
                if (comma == std::string::npos) {
                    break;
                }
                start = comma + 1;
            }
            GpuInfo info;
            info.available = true;
            info.vendor = "nvidia";
            info.name = fields.front();
            // The driver version was asked for last, so it is taken from the last field. "NVIDIA
            // GeForce RTX 3080, 535.104" gives that name and driver_major 535; a version that does
            // not begin with digits leaves the default.
            if (fields.size() >= 2) {
                static const core::Pattern leading_digits("^(\\d+)");
                if (const auto groups = leading_digits.first_groups(fields.back())) {
                    info.driver_major = detail::digits_value((*groups)[1]).value_or(0);
                }
            }
            return info;
        }
    }
    if (std::optional<GpuInfo> listed = _adapter_info(_adapter_names())) {
        return *listed;
    }
    return GpuInfo{};
}

std::string _nvidia_driver_info() {
    std::string failure;
    const std::optional<detail::ChildOutput> answer =
        nvidia_smi({}, std::chrono::seconds(12), &failure);
    // No answer means that one of the two caught exceptions has filled `failure`.
    if (!answer) {
        return failure;
    }
    std::vector<std::string> lines;
    // The exit code is not looked at here: version lines are used whenever they were printed.
    for (const std::string& line : core::py_splitlines(answer->output)) {
        if (line.find("Driver Version:") != std::string::npos ||
            line.find("CUDA Version:") != std::string::npos) {
            lines.push_back(core::py_strip(line));
        }
    }
    if (!lines.empty()) {
        // At most the first two matching lines are returned.
        return lines.size() == 1 ? lines[0] : lines[0] + "\n" + lines[1];
    }
    // Without version lines the child's error text is the answer, and failing that its exit code.
    const std::string error = core::py_strip(answer->error);
    return error.empty() ? "код " + std::to_string(answer->exit_code) : error;
}

} // namespace model_host
