/*
 * Picks the llama.cpp release package to install for a backend and platform, from the JSON that
 * the release host returns. The release list is scanned in its given order, entries that fail the
 * name, digest or URL checks are dropped, and the rest are matched by how their names end. CUDA
 * also needs a second package whose name carries the same version. When the list fails or offers
 * nothing for "cpu", a fixed package takes its place, its digest looked up under its own tag if
 * the one at hand does not pass; other backends end in an exception. The digest pinned by the test
 * seams is the only mutable state.
 */
#include "model_host/release_assets.hpp"

#include "core/errors.hpp"
#include "core/py.hpp"
#include "model_host/http.hpp"
#include "model_host/settings.hpp"
#include "seams.hpp"

#include <algorithm>

namespace model_host {

namespace {

// The published SHA-256 of the fallback package, where a release records it; without
// one the digest is asked from the release of the fallback's own tag.
std::string recorded_fallback_digest(PackagePlatform platform) {
    // The result is the bare digest, because RUNTIME_FALLBACK puts "sha256:" in front of it.
    switch (platform) {
    case PackagePlatform::windows_x64: // llama-b12017-bin-win-cpu-x64.zip
        return {};
    case PackagePlatform::linux_x64: // llama-b12017-bin-ubuntu-x64.tar.gz
        return {};
    }
    return {};
}

// A digest pinned by a test in place of the recorded one.
std::optional<std::string>& pinned_fallback_digest() {
    // One value serves the whole process. Returning it by reference lets the seams set or clear
    // it, and a pin stays until restore_fallback_digest runs.
    static std::optional<std::string> digest;
    return digest;
}

// A member "taken as text": missing, null, false or empty is "", a text is itself,
// anything else its str() form.
std::string member_text(const core::Json& object, const char* name) {
    if (!object.is_object() || !object.contains(name)) {
        return {};
    }
    const core::Json& value = object.at(name);
    if (!core::py_truthy(value)) {
        return {};
    }
    return value.is_string() ? value.get_ref<const std::string&>() : core::py_str(value);
}

bool ascii_digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A CUDA version: ASCII digits, optionally "." and ASCII digits.
bool is_cuda_version(std::string_view text) {
    // Only the first dot splits the text, and both sides must be non-empty digits: "12" and "12.4"
    // pass, while "12." leaves an empty right side and "12.4.1" leaves "4.1", so both are refused.
    const std::size_t dot = text.find('.');
    if (dot == std::string_view::npos) {
        return ascii_digits(text);
    }
    return ascii_digits(text.substr(0, dot)) && ascii_digits(text.substr(dot + 1));
}

// The name parts around the CUDA version of a platform's CUDA packages.
struct CudaNaming {
    std::string_view head;
    std::string_view tail;
};

// Both cuda_version and the dependency search in choose rely on this pair, so a change here moves
// them together. The cpu and vulkan endings are spelled out separately in _asset_kind.
CudaNaming cuda_naming(PackagePlatform platform) {
    return platform == PackagePlatform::windows_x64
               ? CudaNaming{"-bin-win-cuda-", "-x64.zip"}
               : CudaNaming{"-bin-ubuntu-cuda-", "-x64.tar.gz"};
}

// The version of "...-bin-win-cuda-<version>-x64.zip" (on Linux
// "...-bin-ubuntu-cuda-<version>-x64.tar.gz") exactly at the end of `name`.
std::optional<std::string> cuda_version(std::string_view name, PackagePlatform platform) {
    const auto [head, tail] = cuda_naming(platform);
    if (!name.ends_with(tail)) {
        return std::nullopt;
    }
    const std::string_view before = name.substr(0, name.size() - tail.size());
    // For "llama-b12017-bin-win-cuda-12.4-x64.zip" the tail is already cut off, the head is found
    // at 12, and the 14 characters of the head are skipped, leaving "12.4". Searching from the
    // right takes the last head, so whatever precedes it cannot end up in the version.
    const std::size_t at = before.rfind(head);
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view version = before.substr(at + head.size());
    if (!is_cuda_version(version)) {
        return std::nullopt;
    }
    return std::string(version);
}

[[noreturn]] void malformed_list() {
    throw core::RuntimeError("Список релизов программы запуска модели имеет неожиданный вид.");
}

// Returns a reference into `release`, or to a shared empty array when the member is missing or
// null, so the release must outlive its use. Any other non-array value counts as a malformed list
// and throws.
const core::Json& assets_of(const core::Json& release) {
    static const core::Json none = core::Json::array();
    const auto found = release.find("assets");
    if (found == release.end() || found->is_null()) {
        return none;
    }
    if (!found->is_array()) {
        malformed_list();
    }
    return *found;
}

// Returns the first usable package in list order, or nothing when no release has one. The pointers
// gathered below refer into `releases`, which must stay unchanged while they are in use. One asset
// that is not an object stops the whole search with an exception, whereas an asset that fails
// verification is just left out.
std::optional<RuntimeChoice> choose(const core::Json& releases, std::string_view backend,
                                    const RuntimeAssetOptions& options) {
    for (const core::Json& release : releases) {
        std::vector<const core::Json*> assets;
        for (const core::Json& asset : assets_of(release)) {
            if (!asset.is_object()) {
                malformed_list();
            }
            if (_verify_official_asset(asset, options.platform)) {
                assets.push_back(&asset);
            }
        }
        std::vector<const core::Json*> matches;
        for (const core::Json* asset : assets) {
            // The kind is judged on the lowercased name, but the CUDA version further down is read
            // from the name as it stands, so a CUDA name with different letter case is classified
            // here and then passed over.
            if (_asset_kind(core::ascii_lower(member_text(*asset, "name")), options.platform) ==
                backend) {
                matches.push_back(asset);
            }
        }
        if (backend == "cuda") {
            // Preference only reorders; it excludes nothing. With prefer_cuda13 set, versions 12.4
            // and 13.1 become 13.1 and 12.4, and the second is still tried if the first has no
            // dependency package. The partition is stable, so list order holds within each group.
            std::stable_partition(matches.begin(), matches.end(), [&](const core::Json* asset) {
                const bool thirteen =
                    member_text(*asset, "name").find("-cuda-13.") != std::string::npos;
                return thirteen == options.prefer_cuda13;
            });
        }
        for (const core::Json* asset : matches) {
            if (backend != "cuda") {
                return RuntimeChoice{*asset, std::nullopt};
            }
            const std::string name = member_text(*asset, "name");
            const std::optional<std::string> version = cuda_version(name, options.platform);
            if (!version) {
                continue;
            }
            const auto [head, tail] = cuda_naming(options.platform);
            // The version is repeated in full so that program and libraries agree: for 12.4 on
            // Windows the dependency name must end in "-bin-win-cuda-12.4-x64.zip". Without such a
            // companion in the same release the package is skipped, and the search goes on to the
            // next match or an older entry in the list.
            const std::string deps_end = std::string(head) + *version + std::string(tail);
            for (const core::Json* candidate : assets) {
                const std::string deps_name = member_text(*candidate, "name");
                if (deps_name.starts_with("cudart-llama") && deps_name.ends_with(deps_end)) {
                    return RuntimeChoice{*asset, *candidate};
                }
            }
        }
    }
    return std::nullopt;
}

} // namespace

PackagePlatform host_package_platform() noexcept {
#ifdef _WIN32
    return PackagePlatform::windows_x64;
#else
    return PackagePlatform::linux_x64;
#endif
}

std::string platform_title(PackagePlatform platform) {
    return platform == PackagePlatform::windows_x64 ? "Windows x64" : "Linux x64";
}

std::string package_suffix(PackagePlatform platform) {
    return platform == PackagePlatform::windows_x64 ? ".zip" : ".tar.gz";
}

std::string official_download_prefix() {
    return "https://" + release_web_host() + "/ggml-org/llama.cpp/releases/download/";
}

core::Json RUNTIME_FALLBACK(PackagePlatform platform) {
    const std::string name = platform == PackagePlatform::windows_x64
                                 ? "llama-b12017-bin-win-cpu-x64.zip"
                                 : "llama-b12017-bin-ubuntu-x64.tar.gz";
    core::Json asset = core::Json::object();
    asset["name"] = name;
    asset["browser_download_url"] = official_download_prefix() + "b12017/" + name;
    asset["digest"] =
        "sha256:" + pinned_fallback_digest().value_or(recorded_fallback_digest(platform));
    return asset;
}

core::Json _get_release_assets() {
    const core::Json answer = _json_from_url("https://" + release_api_host() +
                                             "/repos/ggml-org/llama.cpp/releases?per_page=20");
    core::Json releases = core::Json::array();
    // An answer that is not an array yields an empty list rather than an error, so "cpu" moves on
    // to the fallback and other backends report that no package was found.
    if (!answer.is_array()) {
        return releases;
    }
    for (const core::Json& release : answer) {
        if (release.is_object()) {
            releases.push_back(release);
        }
    }
    return releases;
}

bool _verify_official_asset(const core::Json& asset, PackagePlatform platform) {
    if (!asset.is_object()) {
        throw core::TypeError("Описание файла релиза должно быть объектом JSON.");
    }
    const std::string name = member_text(asset, "name");
    // The name later becomes a path component below the download folder, so separators, colons and
    // control characters are refused. Without the cast, bytes above 0x7F would be negative where
    // char is signed and would be mistaken for control characters.
    const bool bare = std::none_of(name.begin(), name.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return c == '/' || c == '\\' || c == ':' || c == '|' || byte < 0x20 || byte == 0x7F;
    });
    if (!bare || !name.ends_with(package_suffix(platform))) {
        return false;
    }
    std::string digest = member_text(asset, "digest");
    // The prefix is optional here: both "sha256:<hex>" and the bare hex go on to _good_digest.
    if (digest.starts_with("sha256:")) {
        digest.erase(0, 7);
    }
    if (!_good_digest(digest)) {
        return false;
    }
    return member_text(asset, "browser_download_url").starts_with(official_download_prefix());
}

std::optional<std::string> _asset_kind(std::string_view name, PackagePlatform platform) {
    if (platform == PackagePlatform::linux_x64) {
        if (name.ends_with("-bin-ubuntu-x64.tar.gz")) {
            return "cpu";
        }
        if (name.ends_with("-bin-ubuntu-vulkan-x64.tar.gz")) {
            return "vulkan";
        }
    } else {
        if (name.ends_with("-bin-win-cpu-x64.zip")) {
            return "cpu";
        }
        if (name.ends_with("-bin-win-vulkan-x64.zip")) {
            return "vulkan";
        }
    }
    // The CUDA library package has the same ending as the program package, so
    // "cudart-llama-bin-win-cuda-12.4-x64.zip" also yields version 12.4. Its prefix is what keeps
    // it from being offered as a program.
    if (cuda_version(name, platform) && !name.starts_with("cudart-")) {
        return "cuda";
    }
    return std::nullopt;
}

core::Json _get_release_by_tag(const std::string& tag) {
    return _json_from_url("https://" + release_api_host() +
                          "/repos/ggml-org/llama.cpp/releases/tags/" + tag);
}

// Returns the fixed package with a digest that passes _verify_official_asset, asking the release
// host only when the digest at hand does not pass. `list_failure` is the error from the earlier
// list request, if there was one.
core::Json _verified_fallback(PackagePlatform platform,
                              const std::optional<std::string>& list_failure) {
    core::Json fallback = RUNTIME_FALLBACK(platform);
    if (_verify_official_asset(fallback, platform)) {
        return fallback;
    }
    const std::string name = member_text(fallback, "name");
    const std::string tag = release_tag_of(fallback).value_or("");
    core::Json release;
    try {
        release = _get_release_by_tag(tag);
    } catch (const core::Error& failure) {
        // Nothing was fetched, so no archive can be blamed: the sentence says what failed
        // and how to go on without the release host.
        const std::string reason = list_failure.value_or(failure.what());
        throw core::RuntimeError(
            "Не удалось получить список релизов программы запуска модели: " + reason +
            " Можно указать готовый llama-server в переменной ONDRIVEL_LLAMA_EXE.");
    }
    if (release.is_object()) {
        const auto assets = release.find("assets");
        if (assets != release.end() && assets->is_array()) {
            for (const core::Json& asset : *assets) {
                // Name and URL must both equal those of the fallback, so the host can supply a
                // digest for this exact file but cannot substitute another file.
                if (asset.is_object() && member_text(asset, "name") == name &&
                    member_text(asset, "browser_download_url") ==
                        member_text(fallback, "browser_download_url") &&
                    _verify_official_asset(asset, platform)) {
                    std::string digest = member_text(asset, "digest");
                    // A bare digest gets the prefix back, so the result has the same form
                    // whichever path produced it.
                    fallback["digest"] =
                        digest.starts_with("sha256:") ? digest : "sha256:" + digest;
                    return fallback;
                }
            }
        }
    }
    throw core::RuntimeError("В релизе программы запуска модели " + tag +
                             " нет проверенного пакета " + name + ".");
}

RuntimeChoice _runtime_asset(std::string_view backend, const RuntimeAssetOptions& options) {
    std::optional<std::string> list_failure;
    try {
        // An empty choice for "cpu" falls through the try block with no list failure recorded. For
        // other backends the throw below lands in the handler of this same try block, which passes
        // it on.
        std::optional<RuntimeChoice> choice = choose(_get_release_assets(), backend, options);
        if (choice) {
            return std::move(*choice);
        }
        if (backend != "cpu") {
            throw core::RuntimeError("В релизах программы запуска модели нет проверенного пакета " +
                                     core::ascii_lower(backend) + " для " +
                                     platform_title(options.platform) + ".");
        }
    } catch (const core::Error& failure) {
        if (backend != "cpu") {
            throw;
        }
        // Only "cpu" gets here. The message is kept, not thrown, since the fallback may still
        // succeed.
        list_failure = failure.what();
    }
    return RuntimeChoice{_verified_fallback(options.platform, list_failure), std::nullopt};
}

std::optional<std::string> release_tag_of(const core::Json& asset) {
    if (!asset.is_object()) {
        return std::nullopt;
    }
    const std::string url = member_text(asset, "browser_download_url");
    const std::string prefix = official_download_prefix();
    if (!url.starts_with(prefix)) {
        return std::nullopt;
    }
    // After the prefix, "b12017/llama-b12017-bin-win-cpu-x64.zip" has its slash at 6, giving the
    // tag "b12017". An empty tag or a URL without a file part gives nothing.
    const std::string rest = url.substr(prefix.size());
    const std::size_t slash = rest.find('/');
    if (slash == std::string::npos || slash == 0) {
        return std::nullopt;
    }
    return rest.substr(0, slash);
}

namespace seams {

// Expects the digest without "sha256:", which RUNTIME_FALLBACK adds.
void pin_fallback_digest(const std::string& digest) {
    pinned_fallback_digest() = digest;
}

void restore_fallback_digest() {
    pinned_fallback_digest().reset();
}

} // namespace seams

} // namespace model_host
