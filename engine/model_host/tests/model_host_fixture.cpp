#include "model_host_fixture.hpp"

#include "core/handles.hpp"
#include "model_host/http.hpp"

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace model_host_test {

namespace {

// The data folder of this test program: set before anything asks for ROOT.
class PrivateDataFolder : public testing::Environment {
public:
    void SetUp() override { ::setenv("LOCALAPPDATA", m_folder.path().c_str(), 1); }

private:
    test_support::TempDir m_folder;
};

[[maybe_unused]] testing::Environment* const data_folder =
    testing::AddGlobalTestEnvironment(new PrivateDataFolder);

void clear_data_folders() {
    for (const auto& folder :
         {model_host::MODELS_DIR(), model_host::RUNTIME_DIR(), model_host::DOWNLOAD_DIR()}) {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
}

} // namespace

std::string read_file_or_empty(const std::filesystem::path& path) {
    core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::string bytes;
    if (!fd) {
        return bytes;
    }
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got <= 0) {
            return bytes;
        }
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
}

bool process_gone(int pid) {
    const std::string stat = read_file_or_empty("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) {
        return true;
    }
    const std::size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

std::string digest_of(const std::string& bytes) {
    test_support::TempDir scratch;
    write_file(scratch / "data", bytes);
    return model_host::sha256(scratch / "data");
}

WebTest::WebTest() {
    model_host::seams::reset();
    clear_data_folders();
    authority = std::make_unique<fakes::TestAuthority>(folder / "ca");
    ::setenv("ONDRIVEL_CA_FILE", authority->ca_file().c_str(), 1);
    server = std::make_unique<fakes::WebServer>(authority.get());
}

WebTest::~WebTest() {
    server.reset();
    ::unsetenv("ONDRIVEL_CA_FILE");
    ::unsetenv("ONDRIVEL_MODEL_HUB_URL");
    ::unsetenv("ONDRIVEL_RELEASES_API_HOST");
    ::unsetenv("ONDRIVEL_RELEASES_WEB_HOST");
    model_host::seams::reset();
    clear_data_folders();
}

RuntimeTest::RuntimeTest() {
    const char* path = std::getenv("PATH");
    m_path = path != nullptr ? path : "";
    std::filesystem::create_directories(folder / "empty-bin");
    ::setenv("PATH", (folder / "empty-bin").c_str(), 1);
    for (const char* name :
         {"ONDRIVEL_LLAMA_EXE", "ONDRIVEL_LLAMA_CUDA_EXE", "ONDRIVEL_LLAMA_VULKAN_EXE"}) {
        ::unsetenv(name);
    }
    ::setenv("ONDRIVEL_RELEASES_API_HOST", server->host().c_str(), 1);
    ::setenv("ONDRIVEL_RELEASES_WEB_HOST", server->host().c_str(), 1);
}

RuntimeTest::~RuntimeTest() {
    ::setenv("PATH", m_path.c_str(), 1);
    for (const char* name :
         {"ONDRIVEL_LLAMA_EXE", "ONDRIVEL_LLAMA_CUDA_EXE", "ONDRIVEL_LLAMA_VULKAN_EXE"}) {
        ::unsetenv(name);
    }
}

std::string RuntimeTest::asset_url(const std::string& tag, const std::string& name) const {
    return server->origin() + "/ggml-org/llama.cpp/releases/download/" + tag + "/" + name;
}

core::Json RuntimeTest::asset(const std::string& tag, const std::string& name,
                              const std::string& bytes) const {
    return core::Json{{"name", name},
                      {"browser_download_url", asset_url(tag, name)},
                      {"digest", "sha256:" + digest_of(bytes)},
                      {"size", bytes.size()}};
}

void RuntimeTest::publish(const std::string& tag, const std::string& name,
                          const std::string& bytes) {
    server->serve("/ggml-org/llama.cpp/releases/download/" + tag + "/" + name, fakes::ok(bytes));
}

void RuntimeTest::serve_releases(const core::Json& releases) {
    server->serve("/repos/ggml-org/llama.cpp/releases?per_page=20",
                  fakes::ok(core::dump_protocol(releases)));
}

} // namespace model_host_test
