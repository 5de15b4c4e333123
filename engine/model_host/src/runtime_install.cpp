// Sections: platform rules; fetch; the staging folder and the swap; install_runtime.
#include "model_host/runtime_install.hpp"

#include "core/clock.hpp"
#include "core/files.hpp"
#include "core/py.hpp"
#include "model_host/catalog.hpp"
#include "model_host/download.hpp"
#include "model_host/release_assets.hpp"
#include "model_host/runtime_location.hpp"
#include "seams.hpp"

#include <algorithm>
#include <cstdlib>

namespace model_host {

namespace {

// ---------------------------------------------------------------------------------------
// Platform rules

// Packages exist for Windows x64 and Linux x64 only.
void require_supported_platform() {
#if defined(_WIN32)
    const char* architecture = std::getenv("PROCESSOR_ARCHITECTURE");
    // An unset variable becomes empty text and is let through; "AMD64" matches after folding,
    // while "ARM64" is refused.
    const std::string value = core::ascii_lower(architecture != nullptr ? architecture : "");
    if (!value.empty() && value != "amd64") {
        throw core::RuntimeError("Поддерживается Windows x64.");
    }
#elif defined(__linux__)
    if (seams::machine() != "x86_64") {
        throw core::RuntimeError("Поддерживается Linux x64.");
    }
#else
    throw core::RuntimeError("Автоустановка программы запуска модели доступна на Windows x64 и "
                             "Linux x64. Для другой ОС укажите путь к своей программе запуска "
                             "модели.");
#endif
}

// The libraries a server program needs beside it: those of the CUDA runtime package,
// and the ggml libraries of the package itself.
bool is_dependency_library(const std::string& name) {
#ifdef _WIN32
    return core::ascii_lower(name).ends_with(".dll");
#else
    // Searching inside the name also accepts versioned libraries such as "libfoo.so.12", which a
    // test of the ending would miss.
    return name.find(".so") != std::string::npos;
#endif
}

bool is_ggml_library(const std::string& name) {
#ifdef _WIN32
    const std::string folded = core::ascii_lower(name);
    return folded.starts_with("ggml") && folded.ends_with(".dll");
#else
    return name.starts_with("libggml") && name.find(".so") != std::string::npos;
#endif
}

// ---------------------------------------------------------------------------------------
// fetch

std::string member(const core::Json& asset, const char* name) {
    // Stricter than member_text in the release code: a missing field throws here instead of
    // reading as empty. A value that is not a string is returned as its JSON text, so null becomes
    // "null".
    const auto found = asset.find(name);
    if (!asset.is_object() || found == asset.end()) {
        throw core::KeyError(std::string("В описании файла релиза нет поля ") + name + ".");
    }
    return found->is_string() ? found->get<std::string>() : found->dump();
}

// Downloads one package into the download folder and returns its path. The asset is verified
// before its name is joined to a path or its URL is requested, and this order must be kept. The
// digest is passed on without its prefix.
std::filesystem::path fetch(const core::Json& asset, const ProgressCallback& progress) {
    const std::string name = member(asset, "name");
    std::string digest = member(asset, "digest");
    const std::string url = member(asset, "browser_download_url");
    if (digest.starts_with("sha256:")) {
        digest.erase(0, 7);
    }
    if (!_verify_official_asset(asset)) {
        throw core::RuntimeError("Недостоверный архив программы запуска модели.");
    }
    const std::filesystem::path target = DOWNLOAD_DIR() / name;
    // The limit is 3 × 1024³ bytes, that is 3 GiB.
    download_verified(url, target, digest, progress, {.max_bytes = 3221225472});
    return target;
}

// ---------------------------------------------------------------------------------------
// The staging folder and the swap

void remove_tree(const std::filesystem::path& path) {
    core::with_os_errors([&] { std::filesystem::remove_all(path); });
}

bool present(const std::filesystem::path& path) {
    std::error_code code;
    // symlink_status looks at the link itself, so a dangling link still counts as present and gets
    // cleared away. A status that cannot be read counts as absent.
    return std::filesystem::exists(std::filesystem::symlink_status(path, code));
}

// Every regular file below `root` (links not followed), in ascending path order.
std::vector<std::filesystem::path> files_below(const std::filesystem::path& root) {
    std::vector<std::filesystem::path> files;
    core::with_os_errors([&] {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
            // is_regular_file follows links, so the second test is needed to leave out links to
            // files.
            if (entry.is_regular_file() && !entry.is_symlink()) {
                files.push_back(entry.path());
            }
        }
    });
    // Directory iteration has no fixed order. Sorting makes the choice of program folder, and of
    // the library copied first, the same on each run.
    std::sort(files.begin(), files.end());
    return files;
}

void copy_keeping_time(const std::filesystem::path& from, const std::filesystem::path& to,
                       std::filesystem::copy_options mode) {
    core::with_os_errors([&] {
        // copy_file returns false when skip_existing meets an existing file, and then the time and
        // permissions of that file are left alone.
        if (std::filesystem::copy_file(from, to, mode)) {
            std::filesystem::last_write_time(to, std::filesystem::last_write_time(from));
            std::filesystem::permissions(to, std::filesystem::status(from).permissions());
        }
    });
}

void unpack(const std::filesystem::path& archive, const std::filesystem::path& destination) {
    if (archive.filename().string().ends_with(".tar.gz")) {
        _extract_tar_gz_safe(archive, destination);
    } else {
        _extract_zip_safe(archive, destination);
    }
}

bool has_component(const std::filesystem::path& path, const std::filesystem::path& root,
                   std::string_view name) {
    // Whole components below `root` are compared, without touching the disk, so a folder whose
    // name merely contains `name` does not match.
    for (const auto& part : path.lexically_relative(root)) {
        if (part == name) {
            return true;
        }
    }
    return false;
}

void write_record(const std::filesystem::path& folder, std::string_view backend,
                  const RuntimeProvenance& provenance) {
    const auto asset_record = [](const core::Json& asset) {
        core::Json record = core::Json::object();
        record["name"] = asset.value("name", "");
        record["digest"] = asset.value("digest", "");
        return record;
    };
    core::Json record = core::Json::object();
    record["backend"] = std::string(backend);
    record["release"] = release_tag_of(provenance.package).value_or("");
    record["package"] = provenance.package.value("name", "");
    record["digest"] = provenance.package.value("digest", "");
    record["dependencies"] = provenance.deps ? asset_record(*provenance.deps) : core::Json(nullptr);
    record["installed_at"] = core::engine_time_text();
    // The record goes into the staging folder and so arrives with the swap;
    // installed_runtime_record later reads it from the installed folder.
    core::write_file_atomic(folder / std::string(RUNTIME_RECORD_NAME), core::dump_file(record));
}

// Everything that can be prepared happens inside `staging`, and the installed folder is touched
// only by the renames at the end. A failure while unpacking or copying therefore leaves the
// current installation as it was.
void build_and_swap(const std::filesystem::path& archive, std::string_view backend,
                    const std::optional<std::filesystem::path>& deps,
                    const std::optional<RuntimeProvenance>& provenance,
                    const std::filesystem::path& staging) {
    unpack(archive, staging);
    std::vector<std::filesystem::path> exes;
    // The second program name is tried only when the first is found nowhere in the package. If a
    // name occurs in several folders, the first in path order decides which folder receives the
    // libraries.
    for (const std::string_view program : {SERVER_PROGRAM, UNIFIED_PROGRAM}) {
        for (const std::filesystem::path& file : files_below(staging)) {
            if (file.filename() == program) {
                exes.push_back(file);
            }
        }
        if (!exes.empty()) {
            break;
        }
    }
    if (exes.empty()) {
        throw core::RuntimeError("Архив не содержит " + std::string(SERVER_PROGRAM) + ".");
    }
    const std::filesystem::path exe_folder = exes.front().parent_path();
    if (deps) {
        // The dependency package is unpacked into a folder of its own, so that only its libraries
        // are moved beside the program and the rest is deleted with the folder. These copies
        // replace libraries of the same name already there.
        const std::filesystem::path dep_folder = staging / "_cuda_dependencies";
        core::with_os_errors([&] { std::filesystem::create_directory(dep_folder); });
        unpack(*deps, dep_folder);
        for (const std::filesystem::path& file : files_below(dep_folder)) {
            if (is_dependency_library(file.filename().string()) &&
                file.parent_path() != exe_folder) {
                copy_keeping_time(file, exe_folder / file.filename(),
                                  std::filesystem::copy_options::overwrite_existing);
            }
        }
        remove_tree(dep_folder);
    }
    // Libraries already beside the program are kept, including those just copied from the
    // dependency package; among duplicates elsewhere the first in path order wins. Files in the
    // program folder are passed over because copy_file reports an error when source and target are
    // the same file.
    for (const std::filesystem::path& file : files_below(staging)) {
        if (is_ggml_library(file.filename().string()) && file.parent_path() != exe_folder &&
            !has_component(file, staging, "_cuda_dependencies")) {
            copy_keeping_time(file, exe_folder / file.filename(),
                              std::filesystem::copy_options::skip_existing);
        }
    }
    if (provenance) {
        write_record(staging, backend, *provenance);
    }
    const std::filesystem::path dest = RUNTIME_DIR() / std::string(backend);
    const std::filesystem::path previous = RUNTIME_DIR() / (std::string(backend) + "-previous");
    // The name has to be free before the swap, since a folder cannot be renamed onto one that is
    // not empty.
    if (present(previous)) {
        remove_tree(previous);
    }
    // Whatever happens in the swap, a left-over previous folder goes once the new one is
    // in place; failing to delete it only leaves it for the next installation.
    struct DropPrevious {
        // References, not copies: both paths are declared before the guard and so are destroyed
        // after it.
        const std::filesystem::path& dest;
        const std::filesystem::path& previous;
        ~DropPrevious() {
            // If the swap and the restore both fail, `dest` is missing and the previous folder is
            // the only copy left, so it is kept. The error_code overload is used because an
            // exception leaving a destructor ends the program.
            if (present(previous) && present(dest)) {
                std::error_code ignored;
                std::filesystem::remove_all(previous, ignored);
            }
        }
    } drop_previous{dest, previous};
    // Staging, installed and previous folders sit side by side in RUNTIME_DIR, so the swap is two
    // renames: for "cuda", "cuda" becomes "cuda-previous", then "cuda-pending" becomes "cuda".
    if (present(dest)) {
        seams::rename(dest, previous);
    }
    try {
        seams::rename(staging, dest);
    } catch (const core::OSError&) {
        // The old folder goes back only if it was moved away and nothing has taken its place. The
        // original error is then rethrown, so the caller still learns that the installation
        // failed.
        if (present(previous) && !present(dest)) {
            seams::rename(previous, dest);
        }
        throw;
    }
}

} // namespace

void _extract_runtime_zip(const std::filesystem::path& archive, std::string_view backend,
                          const std::optional<std::filesystem::path>& deps,
                          const std::optional<RuntimeProvenance>& provenance) {
    const std::filesystem::path staging = RUNTIME_DIR() / (std::string(backend) + "-pending");
    // Remains of an interrupted run would mix with the new files and be picked up by the searches
    // for programs and libraries.
    if (present(staging)) {
        remove_tree(staging);
    }
    core::with_os_errors([&] { std::filesystem::create_directories(staging); });
    struct DropStaging {
        const std::filesystem::path& staging;
        // Runs on success and on failure alike. After a successful swap the staging path no longer
        // exists and remove_all has nothing to do.
        ~DropStaging() {
            std::error_code ignored;
            std::filesystem::remove_all(staging, ignored);
        }
    } drop_staging{staging};
    build_and_swap(archive, backend, deps, provenance, staging);
}

std::filesystem::path install_runtime(const ProgressCallback& progress, std::string_view backend,
                                      RuntimeRepair repair) {
    // The lookup comes before the platform check, so a program that is already there can be used
    // on a platform for which no package exists.
    const std::optional<RuntimeProgram> existing = locate_runtime(backend);
    const std::string title = core::ascii_upper(backend);
    if (existing && repair == RuntimeRepair::if_missing) {
        _status(progress,
                "Программа запуска модели (" + title + ") найдена: " + existing->path.string());
        return existing->path;
    }
    if (repair == RuntimeRepair::force) {
        _status(progress,
                "Восстанавливаю файлы программы запуска модели (" + title + ") без удаления GGUF…");
    }
    require_supported_platform();
    // Both packages are chosen and downloaded before anything is unpacked, so a failed download
    // leaves the installed folder untouched.
    const RuntimeChoice choice = _runtime_asset(backend);
    _status(progress, "Установка программы запуска модели · " + title);
    const std::filesystem::path package = fetch(choice.asset, progress);
    std::optional<std::filesystem::path> dll_package;
    if (choice.deps) {
        dll_package = fetch(*choice.deps, progress);
    }
    _extract_runtime_zip(package, backend, dll_package,
                         RuntimeProvenance{choice.asset, choice.deps});
    // The program is located afresh instead of assuming a path, so success is reported only when
    // the same lookup that later calls use can find it.
    const std::optional<RuntimeProgram> found = locate_runtime(backend);
    if (!found) {
        throw core::RuntimeError(core::ascii_lower(backend) +
                                 " установлен, но исполняемый файл не найден.");
    }
    _status(progress, "Программа запуска модели (" + title + ") готова: " + found->path.string());
    return found->path;
}

std::optional<core::Json> installed_runtime_record(std::string_view backend) {
    const std::filesystem::path path =
        RUNTIME_DIR() / std::string(backend) / std::string(RUNTIME_RECORD_NAME);
    // The record is optional information: a core::Error while reading or parsing, or content that
    // is not a JSON object, gives an empty result instead of an exception.
    try {
        core::Json record = core::parse_json(core::read_file(path, 65536));
        if (!record.is_object()) {
            return std::nullopt;
        }
        return record;
    } catch (const core::Error&) {
        return std::nullopt;
    }
}

} // namespace model_host
