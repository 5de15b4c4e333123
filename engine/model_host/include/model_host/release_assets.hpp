// The llama.cpp release packages the runtime installs: the release list, the test that
// makes an asset official, and the choice of one backend's package.
//
// Entry points:
//   RUNTIME_FALLBACK()         the fixed CPU package of release b12017
//   _get_release_assets()      the release list (at most 20 releases)
//   _verify_official_asset()   whether an asset may be downloaded at all
//   _asset_kind()              the backend a package name serves
//   _runtime_asset()           the package (and for CUDA its runtime package) to install
//   _verified_fallback()       the fallback with the digest its own release lists
//
// The packages differ by platform: Windows x64 ZIP archives ("-bin-win-cpu-x64.zip",
// "-bin-win-vulkan-x64.zip", "-bin-win-cuda-<version>-x64.zip" with its
// "cudart-llama-bin-win-cuda-<version>-x64.zip"), and on Linux the Ubuntu x64 builds of
// the same releases ("-bin-ubuntu-x64.tar.gz", "-bin-ubuntu-vulkan-x64.tar.gz", and, in a
// release that has them, "-bin-ubuntu-cuda-<version>-x64.tar.gz" with its
// "cudart-llama-bin-ubuntu-cuda-<version>-x64.tar.gz").
#pragma once

#include "core/json.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace model_host {

enum class PackagePlatform { windows_x64, linux_x64 };

// The platform this program was built for.
PackagePlatform host_package_platform() noexcept;

// "Windows x64" or "Linux x64", as messages name them.
std::string platform_title(PackagePlatform platform);

// The ending of a package file name on the platform: ".zip" or ".tar.gz".
std::string package_suffix(PackagePlatform platform);

// "https://" + the release web host + "/ggml-org/llama.cpp/releases/download/".
std::string official_download_prefix();

// The fallback CPU package: {"name", "browser_download_url", "digest"} of release b12017.
core::Json RUNTIME_FALLBACK(PackagePlatform platform = host_package_platform());

// The release list: the JSON array's object elements (anything else counts as no
// release). Raises the errors of _json_from_url.
core::Json _get_release_assets();

// True when the asset's "name" is a bare package file name of the platform (no "/",
// "\", ":", "|" or control character), its "digest" is 64 hexadecimal digits after an
// optional "sha256:", and its "browser_download_url" begins with the official download
// prefix. Raises TypeError for a value that is not a JSON object.
bool _verify_official_asset(const core::Json& asset,
                            PackagePlatform platform = host_package_platform());

// "cpu", "vulkan", "cuda" or nothing for a (lower-cased) package name.
std::optional<std::string> _asset_kind(std::string_view name,
                                       PackagePlatform platform = host_package_platform());

struct RuntimeChoice {
    core::Json asset;               // a ReleaseAsset
    std::optional<core::Json> deps; // the CUDA runtime package, for "cuda" only
};

struct RuntimeAssetOptions {
    bool prefer_cuda13 = true;
    PackagePlatform platform = host_package_platform();
};

// The first listed release's usable package of `backend`. For "cpu" any trouble with
// the list, or no package, gives the verified fallback (_verified_fallback); for "cuda" and
// "vulkan" the list's error passes, and no package raises RuntimeError "В релизах программы
// запуска модели нет проверенного пакета <backend> для <platform>.".
RuntimeChoice _runtime_asset(std::string_view backend = "cpu",
                             const RuntimeAssetOptions& options = {});

// The release of one tag: {"tag_name", "assets", ...}. Raises the errors of _json_from_url.
core::Json _get_release_by_tag(const std::string& tag);

// RUNTIME_FALLBACK with a digest that passes the official-asset test: the recorded one, else
// the one the release of the fallback's tag lists for that exact file and address. Raises
// RuntimeError "Не удалось получить список релизов программы запуска модели: <reason> Можно
// указать готовый llama-server в переменной ONDRIVEL_LLAMA_EXE." when that release cannot be
// read (the reason is `list_failure`, the release list's own error, when there was one), and
// "В релизе программы запуска модели <tag> нет проверенного пакета <name>." when it lists no
// such file.
core::Json _verified_fallback(PackagePlatform platform,
                              const std::optional<std::string>& list_failure = std::nullopt);

// The release tag of an official asset's address (the path part after the prefix), or
// nothing.
std::optional<std::string> release_tag_of(const core::Json& asset);

} // namespace model_host
