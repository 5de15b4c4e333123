/*
 * Decides which compute backends to try and checks whether a given program can see a GPU.
 * select_backend_candidates turns a mode and a GPU description into an ordered list. For one
 * program, probe_gpu runs its device listing in the environment made by _backend_env and reads the
 * answer from the printed text, while _missing_runtime_components looks at the files beside the
 * program and starts nothing. Results are not cached, so each call sees the present state of the
 * disk and the device.
 */
#include "model_host/backends.hpp"

#include "child_output.hpp"
#include "core/errors.hpp"
#include "core/pattern.hpp"
#include "core/py.hpp"
#include "core/utf8.hpp"
#include "model_host/catalog.hpp"
#include "model_host/runtime_location.hpp"
#include "seams.hpp"

#include <algorithm>
#include <fnmatch.h>

extern char** environ;

namespace model_host {

// The order is the order of preference: an NVIDIA card gets "cuda" before "vulkan", and any other
// available card gets "vulkan" alone.
std::vector<std::string> _gpu_backends(const GpuInfo& gpu) {
    if (!gpu.available) {
        return {};
    }
    if (gpu.vendor == "nvidia") {
        return {"cuda", "vulkan"};
    }
    return {"vulkan"};
}

std::vector<std::string> select_backend_candidates(std::string_view mode,
                                                   const CandidateOptions& options) {
    if (std::find(BACKEND_MODES.begin(), BACKEND_MODES.end(), mode) == BACKEND_MODES.end()) {
        throw core::ValueError("Режим вычислений: auto, cpu или gpu.");
    }
    std::vector<std::string> candidates;
    if (mode == "cpu") {
        candidates = {"cpu"};
    } else {
        // Detection runs only when the caller passes no GPU description, and the "cpu" mode never
        // gets here.
        const GpuInfo gpu = options.gpu ? *options.gpu : detected_gpu();
        // Only "gpu" treats a missing card as an error. In "auto" the GPU list is simply empty and
        // "cpu", added below, becomes the one candidate.
        if (mode == "gpu" && !gpu.available) {
            throw core::RuntimeError("Режим «Только GPU»: совместимая видеокарта не обнаружена.");
        }
        candidates = _gpu_backends(gpu);
        if (mode == "auto") {
            candidates.emplace_back("cpu");
        }
    }
    if (options.installed_only) {
        // Filtering keeps the order but can empty the list, and no error is raised for that;
        // callers must handle an empty result.
        std::erase_if(candidates,
                      [](const std::string& backend) { return !locate_runtime(backend); });
    }
    return candidates;
}

std::vector<std::string> _backend_env(const std::filesystem::path& binary) {
    std::vector<std::string> environment;
    std::string previous_path;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text = *entry;
        const std::string_view name = text.substr(0, text.find('='));
        // Inherited values of these variables are withheld so that they cannot influence which
        // libraries the child loads.
        if (name == "GGML_BACKEND_PATH" || name == "OLLAMA_LIBRARY_PATH") {
            continue;
        }
        if (name == "PATH") {
            // For "PATH=/usr/bin" the name has 4 characters and the value starts at 5. The min
            // covers an entry without "=", where the start would lie past the end and substr would
            // throw.
            previous_path = text.substr(std::min(text.size(), name.size() + 1));
            continue;
        }
        environment.emplace_back(text);
    }
    // The program's own folder comes first, so a lookup through PATH finds what lies beside the
    // program before anything installed elsewhere.
    environment.push_back("PATH=" + binary.parent_path().string() + ":" + previous_path);
    return environment;
}

core::Json GpuProbe::to_json() const {
    core::Json record = core::Json::object();
    record["available"] = available;
    if (device) {
        record["device"] = *device;
    }
    // The key is written even when there is no exit code, as null, whereas "device" is left out
    // when unset.
    record["returncode"] = returncode ? core::Json(*returncode) : core::Json(nullptr);
    record["output"] = output;
    record["reason"] = reason;
    record["command"] = command;
    return record;
}

namespace {

// The last `count` characters of valid UTF-8 text.
std::string last_characters(const std::string& text, std::size_t count) {
    const std::size_t total = core::code_point_count(text);
    if (total <= count) {
        return text;
    }
    std::size_t skip = total - count;
    std::size_t at = 0;
    // Each pass steps over one lead byte and its continuation bytes (those of the form 10xxxxxx),
    // so a character is never cut in half. For "aжb" and a count of 1, two characters are skipped,
    // "at" goes 0, 1, 3, and "b" is returned.
    while (skip > 0) {
        ++at;
        while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) {
            ++at;
        }
        --skip;
    }
    return text.substr(at);
}

} // namespace

GpuProbe probe_gpu(const std::filesystem::path& binary, std::string_view backend) {
    GpuProbe probe;
    if (backend == "cpu") {
        // The CPU needs no check, so no program is started and the command stays as it was.
        probe.returncode = 0;
        probe.output = "CPU выбран явно";
        probe.reason = "CPU";
        return probe;
    }
    // An empty name, unlike an unset one, records that a device was looked for; to_json then
    // writes the key.
    probe.device = "";
    probe.command.push_back(binary.string());
    const std::string file = core::ascii_lower(binary.filename().string());
    // The unified program needs the "cli" subcommand before the option. The comparison uses the
    // lower-cased file name, so upper-case letters in it do not matter.
    if (file == std::string(UNIFIED_PROGRAM)) {
        probe.command.emplace_back("cli");
    }
    probe.command.emplace_back("--list-devices");
    detail::ChildOutput ran;
    try {
        // The program is passed separately, so the arguments start at the second element of the
        // recorded command.
        ran = detail::run_child({.program = binary,
                                 .arguments = {probe.command.begin() + 1, probe.command.end()},
                                 .environment = _backend_env(binary),
                                 .working_directory = binary.parent_path(),
                                 .timeout = seams::child_timeout(std::chrono::seconds(25))});
    } catch (const core::OSError& failure) {
        // A failed start or a time-out becomes part of the result instead of an exception. The
        // exit code is not set on these paths, because the program gave none.
        probe.output = failure.kind_and_message();
        probe.reason = "Не удалось проверить устройства программой запуска модели";
        return probe;
    } catch (const core::TimeoutExpired& failure) {
        probe.output = failure.kind_and_message();
        probe.reason = "Не удалось проверить устройства программой запуска модели";
        return probe;
    }
    // The listing may arrive on either stream, so both are searched as one text.
    const std::string combined = core::py_strip(ran.output + "\n" + ran.error);
    const std::string label = backend == "cuda" ? "CUDA" : "Vulkan";
    // A device line needs digits and a colon after the label: "  Vulkan0: name" gives "Vulkan0",
    // while a heading such as "Vulkan devices:" does not match. Every backend other than "cuda" is
    // searched for as Vulkan.
    const core::Pattern device_line("^\\s*(" + label + "\\d+)\\s*:",
                                    core::Pattern::IGNORE_CASE | core::Pattern::MULTILINE);
    const std::optional<core::Pattern::Groups> found = device_line.first_groups(combined);
    probe.returncode = ran.exit_code;
    probe.device = found ? std::string((*found)[1]) : std::string();
    // Availability needs both a listed device and exit code 0, while the reason below depends on
    // the listing alone. After a non-zero exit the device can thus be named and still be
    // unavailable.
    probe.available = found.has_value() && ran.exit_code == 0;
    probe.output = last_characters(combined, PROBE_OUTPUT_CHARACTERS);
    probe.reason = found ? "GPU есть в списке"
                         : "Программа запуска модели не показала GPU: см. её вывод и файлы "
                           "библиотек";
    return probe;
}

// Starts the program anew on each call and may block until the time-out, so a caller that needs
// the answer twice should keep it.
bool _supports_gpu(const std::filesystem::path& binary, std::string_view backend) {
    return probe_gpu(binary, backend).available;
}

std::vector<std::string> _matching_entries(const std::filesystem::path& folder,
                                           std::string_view pattern) {
    std::vector<std::string> names;
    const std::string wanted(pattern);
    std::error_code code;
    // The error_code forms do not throw: a folder that is missing or unreadable yields no names,
    // and an error midway ends the loop with the names found so far. The order is whatever the
    // file system gives.
    for (std::filesystem::directory_iterator entry(folder, code), end; !code && entry != end;
         entry.increment(code)) {
        const std::string name = entry->path().filename().string();
#ifdef _WIN32
        const bool matches =
            ::fnmatch(core::ascii_lower(wanted).c_str(), core::ascii_lower(name).c_str(), 0) == 0;
#else
        const bool matches = ::fnmatch(wanted.c_str(), name.c_str(), 0) == 0;
#endif
        if (matches) {
            names.push_back(name);
        }
    }
    return names;
}

std::vector<std::string> _missing_runtime_components(const std::filesystem::path& binary,
                                                     std::string_view backend) {
#ifdef _WIN32
    static const std::vector<std::string> CUDA = {"ggml-cuda*.dll", "cudart64_*.dll",
                                                  "cublas64_*.dll"};
    static const std::vector<std::string> VULKAN = {"ggml-vulkan*.dll"};
#else
    // The trailing "*" admits version suffixes, so "libcudart.so.12" satisfies "libcudart.so*".
    static const std::vector<std::string> CUDA = {"libggml-cuda*.so*", "libcudart.so*",
                                                  "libcublas.so*"};
    static const std::vector<std::string> VULKAN = {"libggml-vulkan*.so*"};
#endif
    // Any other backend, "cpu" included, has no required libraries and gets an empty list.
    const std::vector<std::string>* required = backend == "cuda"     ? &CUDA
                                               : backend == "vulkan" ? &VULKAN
                                                                     : nullptr;
    std::vector<std::string> missing;
    if (required == nullptr) {
        return missing;
    }
    for (const std::string& pattern : *required) {
        // One match is enough for a pattern. The result holds the patterns themselves, since no
        // file name exists for something that was not found.
        if (_matching_entries(binary.parent_path(), pattern).empty()) {
            missing.push_back(pattern);
        }
    }
    return missing;
}

} // namespace model_host
