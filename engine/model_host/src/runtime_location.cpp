/*
 * Finds the program that will serve a model on a given backend. locate_runtime gathers candidate
 * paths in order of preference: the environment's path, files below the backend's own folder and,
 * for the CPU backend, the whole runtime folder and (outside Windows) the search path. The first
 * candidate that is a regular file wins, so the order of appending is the selection rule. Because
 * the CPU search also walks folders of other backends, excluded_for_cpu filters its candidates
 * just before that test.
 */
#include "model_host/runtime_location.hpp"

#include "child_output.hpp"
#include "core/errors.hpp"
#include "core/py.hpp"
#include "model_host/catalog.hpp"

#include <algorithm>
#include <vector>

namespace model_host {

namespace {

// A runtime folder is ours, so this only bounds the time a damaged one can cost.
constexpr std::size_t MAX_WALKED_ENTRIES = 200000;

// Every regular-or-other file named `name` in `root` or below (links to folders are not
// followed), in ascending path order.
std::vector<std::filesystem::path> files_named(const std::filesystem::path& root,
                                               std::string_view name) {
    std::vector<std::filesystem::path> found;
    // A failed open or step sets `code` and ends the walk with what was found so far; it does not
    // throw.
    std::error_code code;
    std::filesystem::recursive_directory_iterator walk(
        root, std::filesystem::directory_options::skip_permission_denied, code);
    std::size_t walked = 0;
    for (; !code && walk != std::filesystem::recursive_directory_iterator(); walk.increment(code)) {
        if (++walked > MAX_WALKED_ENTRIES) {
            break;
        }
        if (walk->path().filename() == name) {
            found.push_back(walk->path());
        }
    }
    // Folder order is unspecified; sorting makes the same files give the same choice on every run.
    std::sort(found.begin(), found.end());
    return found;
}

void append_installed(std::vector<std::filesystem::path>& paths,
                      const std::filesystem::path& root) {
    std::error_code code;
    if (!std::filesystem::is_directory(root, code)) {
        return;
    }
    // Every match of the first name, at any depth, goes ahead of every match of the second.
    for (const std::string_view name : {SERVER_PROGRAM, UNIFIED_PROGRAM}) {
        const std::vector<std::filesystem::path> found = files_named(root, name);
        paths.insert(paths.end(), found.begin(), found.end());
    }
}

// For the CPU backend: a candidate inside RUNTIME_DIR (compared as written) that lies in
// a GPU backend's folder, or in a backend's staging or previous folder, is never run.
bool excluded_for_cpu(const std::filesystem::path& candidate) {
    // RUNTIME_DIR/vulkan/bin/x becomes "vulkan/bin/x"; a path outside starts with ".." and is
    // kept.
    const std::filesystem::path relative =
        candidate.lexically_normal().lexically_relative(RUNTIME_DIR().lexically_normal());
    if (relative.empty() || *relative.begin() == "..") {
        return false;
    }
    for (const std::filesystem::path& part : relative) {
        const std::string text = part.string();
        if (text == "cuda" || text == "vulkan") {
            return true;
        }
        for (const std::string_view backend : BACKENDS) {
            if (text == std::string(backend) + "-pending" ||
                text == std::string(backend) + "-previous") {
                return true;
            }
        }
    }
    return false;
}

} // namespace

// "cpu" reads ONDRIVEL_LLAMA_EXE, "cuda" reads ONDRIVEL_LLAMA_CUDA_EXE. An empty value counts as
// unset, and the path is not checked here.
std::optional<std::filesystem::path> _custom_exe(std::string_view backend) {
    std::string name = "ONDRIVEL_LLAMA_EXE";
    if (backend != "cpu") {
        name = "ONDRIVEL_LLAMA_" + core::ascii_upper(backend) + "_EXE";
    }
    const char* value = std::getenv(name.c_str());
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::filesystem::path(value);
}

std::optional<RuntimeProgram> locate_runtime(std::string_view backend) {
    if (!is_backend(backend)) {
        throw core::ValueError("Неизвестный вариант программы запуска модели.");
    }
    std::vector<std::filesystem::path> paths;
    // A custom path that is no regular file does not fail the search; the loop below passes on to
    // the installed programs.
    if (const auto custom = _custom_exe(backend)) {
        paths.push_back(*custom);
    }
    append_installed(paths, RUNTIME_DIR() / std::string(backend));
    if (backend == "cpu") {
        // This lists the files of the "cpu" folder a second time, which changes nothing since the
        // first match returns.
        append_installed(paths, RUNTIME_DIR());
#ifndef _WIN32
        for (const std::string_view name : {SERVER_PROGRAM, UNIFIED_PROGRAM}) {
            if (const auto found = detail::find_on_path(std::string(name))) {
                paths.push_back(*found);
            }
        }
#endif
    }
    for (const std::filesystem::path& candidate : paths) {
        if (backend == "cpu" && excluded_for_cpu(candidate)) {
            continue;
        }
        std::error_code code;
        if (std::filesystem::is_regular_file(candidate, code)) {
            // The flag depends on the file name alone, wherever the path came from; lower-casing
            // lets "LLAMA.EXE" count too.
            const std::string name = core::ascii_lower(candidate.filename().string());
            return RuntimeProgram{candidate, name == "llama.exe" || name == "llama"};
        }
    }
    return std::nullopt;
}

} // namespace model_host
