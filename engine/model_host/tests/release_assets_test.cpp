#include "model_host/release_assets.hpp"

#include "case_name.hpp"
#include "model_host_fixture.hpp"

#include <gmock/gmock.h>

#include <functional>

namespace {

using test_support::PrintTo;

using model_host::PackagePlatform;
using Json = core::Json;

class ReleaseAssets : public model_host_test::RuntimeTest {
protected:
    // An official asset record (its bytes never matter here).
    Json official(const std::string& name, const std::string& tag = "b1") const {
        return asset(tag, name, name);
    }
    std::string choose(const std::string& backend, bool prefer_cuda13 = true,
                       PackagePlatform platform = PackagePlatform::windows_x64) {
        const model_host::RuntimeChoice choice = model_host::_runtime_asset(
            backend, {.prefer_cuda13 = prefer_cuda13, .platform = platform});
        return choice.asset["name"].get<std::string>() + " + " +
               (choice.deps ? (*choice.deps)["name"].get<std::string>() : "-");
    }
    // The release of the fallback's tag, listing both platforms' fallback packages.
    void serve_fallback_release() {
        serve_tag_release("b12017",
                          Json::array({official("llama-b12017-bin-win-cpu-x64.zip", "b12017"),
                                       official("llama-b12017-bin-ubuntu-x64.tar.gz", "b12017")}));
    }
};

TEST_F(ReleaseAssets, OfficialAssetTest) {
    EXPECT_TRUE(model_host::_verify_official_asset(official("llama-b1-bin-win-cpu-x64.zip"),
                                                   PackagePlatform::windows_x64));
    Json upper = official("llama-b1-bin-win-cpu-x64.zip");
    upper["digest"] = "sha256:" + std::string(64, 'F');
    EXPECT_TRUE(model_host::_verify_official_asset(upper, PackagePlatform::windows_x64));
    upper["digest"] = std::string(64, 'a');
    EXPECT_TRUE(model_host::_verify_official_asset(upper, PackagePlatform::windows_x64));

    const auto refused = [&](const std::function<void(Json&)>& change) {
        Json asset = official("llama-b1-bin-win-cpu-x64.zip");
        change(asset);
        return !model_host::_verify_official_asset(asset, PackagePlatform::windows_x64);
    };
    EXPECT_TRUE(refused([](Json& a) { a.erase("digest"); }));
    EXPECT_TRUE(refused([](Json& a) { a["digest"] = "sha256:" + std::string(63, 'a'); }));
    EXPECT_TRUE(refused([](Json& a) { a["digest"] = "md5:" + std::string(64, 'a'); }));
    EXPECT_TRUE(refused([](Json& a) { a["browser_download_url"] = "https://evil.example/x.zip"; }));
    EXPECT_TRUE(refused([](Json& a) { a["name"] = "llama-b1-bin-win-cpu-x64.ZIP"; }));
    EXPECT_TRUE(refused([](Json& a) { a["name"] = "../llama-b1-bin-win-cpu-x64.zip"; }));
    EXPECT_TRUE(refused([](Json& a) { a["name"] = "c:llama-b1-bin-win-cpu-x64.zip"; }));
    EXPECT_TRUE(refused([](Json& a) { a["name"] = "llama|b1-bin-win-cpu-x64.zip"; }));
    EXPECT_TRUE(refused([](Json& a) { a["name"] = std::string("a\0b-bin-win-cpu-x64.zip", 23); }));
    EXPECT_TRUE(refused([](Json& a) { a["name"] = nullptr; }));
    // A Windows package is no package on Linux.
    EXPECT_FALSE(model_host::_verify_official_asset(official("llama-b1-bin-win-cpu-x64.zip"),
                                                    PackagePlatform::linux_x64));
    EXPECT_THROW(model_host::_verify_official_asset(Json::array()), core::TypeError);
}

TEST(AssetKind, NameEndingsPerPlatform) {
    using model_host::_asset_kind;
    const auto windows = PackagePlatform::windows_x64;
    EXPECT_EQ(_asset_kind("llama-b1-bin-win-cpu-x64.zip", windows), "cpu");
    EXPECT_EQ(_asset_kind("llama-b1-bin-win-vulkan-x64.zip", windows), "vulkan");
    EXPECT_EQ(_asset_kind("llama-b1-bin-win-cuda-12.4-x64.zip", windows), "cuda");
    EXPECT_EQ(_asset_kind("llama-b1-bin-win-cuda-12-x64.zip", windows), "cuda");
    EXPECT_EQ(_asset_kind("cudart-llama-bin-win-cuda-12.4-x64.zip", windows), std::nullopt);
    EXPECT_EQ(_asset_kind("llama-b1-bin-win-cuda-12.-x64.zip", windows), std::nullopt);
    // Only ASCII digits make a version (a full-width digit does not).
    EXPECT_EQ(_asset_kind("llama-b1-bin-win-cuda-1\xef\xbc\x92-x64.zip", windows), std::nullopt);
    EXPECT_EQ(_asset_kind("llama-b1-bin-win-hip-x64.zip", windows), std::nullopt);
    const auto linux = PackagePlatform::linux_x64;
    EXPECT_EQ(_asset_kind("llama-b1-bin-ubuntu-x64.tar.gz", linux), "cpu");
    EXPECT_EQ(_asset_kind("llama-b1-bin-ubuntu-vulkan-x64.tar.gz", linux), "vulkan");
    EXPECT_EQ(_asset_kind("llama-b1-bin-win-cpu-x64.zip", linux), std::nullopt);
}

TEST_F(ReleaseAssets, CudaPrefersThirteenWithItsRuntimePackage) {
    const Json release = {{"tag_name", "b1"},
                          {"assets",
                           {official("llama-b1-bin-win-cuda-12.4-x64.zip"),
                            official("llama-b1-bin-win-cuda-13.1-x64.zip"),
                            official("cudart-llama-bin-win-cuda-12.4-x64.zip"),
                            official("cudart-llama-bin-win-cuda-13.1-x64.zip")}}};
    serve_releases(Json::array({release}));
    EXPECT_EQ(choose("cuda"),
              "llama-b1-bin-win-cuda-13.1-x64.zip + cudart-llama-bin-win-cuda-13.1-x64.zip");
    EXPECT_EQ(choose("cuda", false),
              "llama-b1-bin-win-cuda-12.4-x64.zip + cudart-llama-bin-win-cuda-12.4-x64.zip");

    Json without = release;
    without["assets"].erase(3);
    serve_releases(Json::array({without}));
    EXPECT_EQ(choose("cuda"),
              "llama-b1-bin-win-cuda-12.4-x64.zip + cudart-llama-bin-win-cuda-12.4-x64.zip");
}

TEST_F(ReleaseAssets, ACudaPackageWithoutItsRuntimeFallsToAnOlderRelease) {
    const Json newer = {{"assets", {official("llama-b2-bin-win-cuda-13.1-x64.zip", "b2")}}};
    const Json older = {{"assets",
                         {official("llama-b1-bin-win-cuda-12.4-x64.zip"),
                          official("cudart-llama-bin-win-cuda-12.4-x64.zip")}}};
    serve_releases(Json::array({newer, older}));
    EXPECT_EQ(choose("cuda"),
              "llama-b1-bin-win-cuda-12.4-x64.zip + cudart-llama-bin-win-cuda-12.4-x64.zip");
}

TEST_F(ReleaseAssets, TheFirstReleaseWithAUsablePackageWins) {
    Json unofficial = official("llama-b3-bin-win-cpu-x64.zip", "b3");
    unofficial["browser_download_url"] = "https://mirror.example/llama-b3-bin-win-cpu-x64.zip";
    const Json releases =
        Json::array({Json{{"assets", {unofficial}}}, "not a release",
                     Json{{"assets",
                           {official("llama-b2-bin-win-vulkan-x64.zip", "b2"),
                            official("llama-b2-bin-win-cpu-x64.zip", "b2")}}},
                     Json{{"assets", {official("llama-b1-bin-win-cpu-x64.zip")}}}});
    serve_releases(releases);
    serve_fallback_release();
    EXPECT_EQ(choose("cpu"), "llama-b2-bin-win-cpu-x64.zip + -");
    EXPECT_EQ(choose("vulkan"), "llama-b2-bin-win-vulkan-x64.zip + -");
    EXPECT_EQ(choose("cpu", true, PackagePlatform::linux_x64),
              "llama-b12017-bin-ubuntu-x64.tar.gz + -");
}

TEST(AssetKind, LinuxCudaPackagesAndTheirRuntimePackages) {
    using model_host::_asset_kind;
    const auto linux = PackagePlatform::linux_x64;
    EXPECT_EQ(_asset_kind("llama-b1-bin-ubuntu-cuda-12.4-x64.tar.gz", linux), "cuda");
    EXPECT_EQ(_asset_kind("cudart-llama-bin-ubuntu-cuda-12.4-x64.tar.gz", linux), std::nullopt);
    EXPECT_EQ(_asset_kind("llama-b1-bin-ubuntu-cuda-x64.tar.gz", linux), std::nullopt);
    EXPECT_EQ(_asset_kind("llama-b1-bin-win-cuda-12.4-x64.zip", linux), std::nullopt);
    EXPECT_EQ(_asset_kind("llama-b1-bin-ubuntu-cuda-12.4-x64.tar.gz", PackagePlatform::windows_x64),
              std::nullopt);
}

TEST_F(ReleaseAssets, LinuxCudaNeedsItsRuntimePackageFromTheSameRelease) {
    const auto linux = PackagePlatform::linux_x64;
    const Json newer = {{"assets", {official("llama-b2-bin-ubuntu-cuda-12.8-x64.tar.gz", "b2")}}};
    const Json older = {{"assets",
                         {official("llama-b1-bin-ubuntu-cuda-12.4-x64.tar.gz"),
                          official("cudart-llama-bin-ubuntu-cuda-12.4-x64.tar.gz"),
                          official("cudart-llama-bin-ubuntu-cuda-12.8-x64.tar.gz")}}};
    serve_releases(Json::array({newer, older}));
    EXPECT_EQ(choose("cuda", true, linux), "llama-b1-bin-ubuntu-cuda-12.4-x64.tar.gz + "
                                           "cudart-llama-bin-ubuntu-cuda-12.4-x64.tar.gz");
    // Without any runtime package CUDA stays unavailable.
    serve_releases(Json::array({newer}));
    EXPECT_THAT(
        [&] { choose("cuda", true, linux); },
        testing::ThrowsMessage<core::RuntimeError>(testing::StrEq(
            "В релизах программы запуска модели нет проверенного пакета cuda для Linux x64.")));
}

// The fallback's digest comes from the release of its own tag, for that exact file.
struct FallbackCase {
    const char* name;
    std::function<Json(const Json& fallback)> tag_assets; // nothing served when null
    bool list_readable;
    std::string outcome; // the digest chosen, or the refusal
};

class FallbackDigest : public ReleaseAssets, public testing::WithParamInterface<FallbackCase> {};

const std::string LINUX_FALLBACK = "llama-b12017-bin-ubuntu-x64.tar.gz";

TEST_P(FallbackDigest, ComesFromTheTagsRelease) {
    const FallbackCase& c = GetParam();
    if (c.list_readable) {
        serve_releases(Json::array());
    }
    const Json fallback = official(LINUX_FALLBACK, "b12017");
    if (c.tag_assets) {
        serve_tag_release("b12017", c.tag_assets(fallback));
    }
    std::string outcome;
    try {
        outcome = model_host::_runtime_asset("cpu", {.platform = PackagePlatform::linux_x64})
                      .asset["digest"]
                      .get<std::string>();
    } catch (const core::RuntimeError& refusal) {
        outcome = refusal.what();
    }
    EXPECT_EQ(outcome, c.outcome == "listed" ? fallback["digest"].get<std::string>() : c.outcome);
}

const std::string NO_PACKAGE = "В релизе программы запуска модели b12017 нет проверенного пакета "
                               "llama-b12017-bin-ubuntu-x64.tar.gz.";

INSTANTIATE_TEST_SUITE_P(
    Cases, FallbackDigest,
    testing::Values(
        FallbackCase{"Listed", [](const Json& f) { return Json::array({f}); }, false, "listed"},
        FallbackCase{"ListedBesideOthers",
                     [](const Json& f) {
                         Json other = f;
                         other["name"] = "llama-b12017-bin-win-cpu-x64.zip";
                         return Json::array({other, f});
                     },
                     true, "listed"},
        FallbackCase{"NotListed", [](const Json&) { return Json::array(); }, false, NO_PACKAGE},
        FallbackCase{"NoDigest",
                     [](const Json& f) {
                         Json bare = f;
                         bare.erase("digest");
                         return Json::array({bare});
                     },
                     false, NO_PACKAGE},
        FallbackCase{"AnotherAddress",
                     [](const Json& f) {
                         Json moved = f;
                         moved["browser_download_url"] =
                             moved["browser_download_url"].get<std::string>() + "?mirror";
                         return Json::array({moved});
                     },
                     false, NO_PACKAGE},
        FallbackCase{
            "NeitherReadable", nullptr, false,
            "Не удалось получить список релизов программы запуска модели: HTTP 404: не найдено. "
            "Можно указать готовый llama-server в переменной ONDRIVEL_LLAMA_EXE."}),
    [](const auto& row) { return std::string(row.param.name); });

struct ListCase {
    const char* name;
    std::string body;   // the release list's bytes; empty: no list (404)
    std::string cpu;    // the CPU choice
    std::string vulkan; // the Vulkan error
};

class ReleaseList : public ReleaseAssets, public testing::WithParamInterface<ListCase> {};

TEST_P(ReleaseList, CpuFallsBackAndGpuReportsASentence) {
    const ListCase& c = GetParam();
    if (!c.body.empty()) {
        server->serve("/repos/ggml-org/llama.cpp/releases?per_page=20", fakes::ok(c.body));
    }
    serve_fallback_release();
    EXPECT_EQ(choose("cpu"), c.cpu);
    EXPECT_THAT([&] { choose("vulkan"); },
                testing::ThrowsMessage<core::Error>(testing::StrEq(c.vulkan)));
}

const std::string FALLBACK = "llama-b12017-bin-win-cpu-x64.zip + -";
const std::string NO_VULKAN =
    "В релизах программы запуска модели нет проверенного пакета vulkan для Windows x64.";
const std::string MALFORMED = "Список релизов программы запуска модели имеет неожиданный вид.";

INSTANTIATE_TEST_SUITE_P(
    Variants, ReleaseList,
    testing::Values(ListCase{"NoList", "", FALLBACK, "HTTP 404: не найдено."},
                    ListCase{"NotJson", "<html>rate limited</html>", FALLBACK,
                             "Сервер прислал ответ, который не является документом JSON."},
                    ListCase{"AnObjectInsteadOfAList", R"({"message":"API rate limit exceeded"})",
                             FALLBACK, NO_VULKAN},
                    ListCase{"AssetsNotAList", R"([{"assets":"many"}])", FALLBACK, MALFORMED},
                    ListCase{"AnAssetNotAnObject", R"([{"assets":[7]}])", FALLBACK, MALFORMED},
                    ListCase{"EmptyList", "[]", FALLBACK, NO_VULKAN},
                    ListCase{"ReleaseWithoutAssets", R"([{"tag_name":"b9"}])", FALLBACK,
                             NO_VULKAN}),
    [](const auto& row) { return row.param.name; });

TEST_F(ReleaseAssets, TheFallbackIsFixedAndItsAddressOfficial) {
    const Json fallback = model_host::RUNTIME_FALLBACK(PackagePlatform::windows_x64);
    EXPECT_EQ(fallback["name"], "llama-b12017-bin-win-cpu-x64.zip");
    EXPECT_EQ(fallback["browser_download_url"],
              server->origin() +
                  "/ggml-org/llama.cpp/releases/download/b12017/llama-b12017-bin-win-cpu-x64.zip");
    EXPECT_EQ(model_host::release_tag_of(fallback), "b12017");
    ::unsetenv("ONDRIVEL_RELEASES_WEB_HOST");
    EXPECT_EQ(model_host::RUNTIME_FALLBACK(PackagePlatform::linux_x64)["browser_download_url"],
              "https://github.com/ggml-org/llama.cpp/releases/download/b12017/"
              "llama-b12017-bin-ubuntu-x64.tar.gz");
    ::setenv("ONDRIVEL_RELEASES_WEB_HOST", "github.com/evil", 1);
    EXPECT_THROW(model_host::official_download_prefix(), core::ValueError);
}

} // namespace
