#include "model_host/release_assets.hpp"

#include "case_name.hpp"
#include "model_host_fixture.hpp"

#include <gmock/gmock.h>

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
    EXPECT_EQ(choose("cpu"), "llama-b2-bin-win-cpu-x64.zip + -");
    EXPECT_EQ(choose("vulkan"), "llama-b2-bin-win-vulkan-x64.zip + -");
    EXPECT_EQ(choose("cpu", true, PackagePlatform::linux_x64),
              "llama-b12017-bin-ubuntu-x64.tar.gz + -");
}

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
    EXPECT_EQ(choose("cpu"), c.cpu);
    EXPECT_THAT([&] { choose("vulkan"); },
                testing::ThrowsMessage<core::Error>(testing::StrEq(c.vulkan)));
}

const std::string FALLBACK = "llama-b12017-bin-win-cpu-x64.zip + -";
const std::string NO_VULKAN = "В релизах llama.cpp нет проверенного Windows x64 пакета vulkan.";
const std::string MALFORMED = "Список релизов llama.cpp имеет неожиданный вид.";

INSTANTIATE_TEST_SUITE_P(
    Variants, ReleaseList,
    testing::Values(ListCase{"NoList", "", FALLBACK, "HTTP Error 404: Not Found"},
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
