// Shared ground of the model_host tests: a private data folder for the test program, a
// test certificate authority trusted through ONDRIVEL_CA_FILE, a local HTTPS server, and
// seams reset between tests.
#pragma once

#include "model_host/catalog.hpp"
#include "model_host/http.hpp"
#include "model_host/model_host.hpp"
#include "seams.hpp"
#include "temp_dir.hpp"
#include "web_server.hpp"
#include "zip_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace model_host_test {

// Writes `bytes` to `path`, creating its folder.
inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    test_support::write_bytes(path, bytes);
}

inline std::string read_file(const std::filesystem::path& path) {
    return test_support::read_bytes(path);
}

// The file's content read to its end (also for /proc files, whose size shows as 0), or
// nothing when it cannot be opened.
std::string read_file_or_empty(const std::filesystem::path& path);

// True when the process no longer exists or only its zombie is left.
bool process_gone(int pid);

// A deterministic body of `size` bytes (not all one value, so an offset error shows).
inline std::string pattern(std::size_t size, unsigned seed = 7) {
    std::string bytes(size, '\0');
    unsigned state = seed;
    for (char& c : bytes) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 16);
    }
    return bytes;
}

// SHA-256 of a text, computed by writing it to a file under `folder`.
std::string digest_of(const std::string& bytes);

// Every progress text of one operation.
struct Recorder {
    std::vector<std::string> lines;
    model_host::ProgressCallback callback() {
        return [this](const std::string& line) { lines.push_back(line); };
    }
};

// Points ONDRIVEL_CA_FILE at a fresh test authority and starts one HTTPS server; empties
// the data folder's model, runtime and download folders and resets the seams.
class WebTest : public testing::Test {
protected:
    WebTest();
    ~WebTest() override;

    test_support::TempDir folder;
    std::unique_ptr<fakes::TestAuthority> authority;
    std::unique_ptr<fakes::WebServer> server;
};

// WebTest with the release hosts pointed at the local server, an empty PATH and no
// ONDRIVEL_LLAMA_*_EXE settings, so only what a test installs is found.
class RuntimeTest : public WebTest {
protected:
    RuntimeTest();
    ~RuntimeTest() override;

    // The official download address of a release file on the local server.
    std::string asset_url(const std::string& tag, const std::string& name) const;
    // A ReleaseAsset record of that file with the digest of `bytes`.
    core::Json asset(const std::string& tag, const std::string& name,
                     const std::string& bytes) const;
    // Serves `bytes` as that release file.
    void publish(const std::string& tag, const std::string& name, const std::string& bytes);
    // Serves the release list.
    void serve_releases(const core::Json& releases);
    // Serves the release of one tag with these assets.
    void serve_tag_release(const std::string& tag, const core::Json& assets);

private:
    std::string m_path;
};

// A free TCP port on 127.0.0.1 (bound once, then released).
int free_port();

// A file the fake llama-server loads as a model: "GGUF" and `tail`.
void write_gguf(const std::filesystem::path& path, const std::string& tail = "model");

// RuntimeTest for starting servers: the catalogue's ports moved to free ones, short waits
// (readiness every 20 ms, evidence every 20 ms, a 5 s readiness deadline, 500 ms HTTP
// time-outs), an empty adapter list, and every owned server stopped afterwards.
class ServerTest : public RuntimeTest {
protected:
    ServerTest();
    ~ServerTest() override;

    // Links the fake llama-server as `where / name` with `script` beside it.
    std::filesystem::path install_fake(const std::filesystem::path& where, const core::Json& script,
                                       const std::string& name = "llama-server") const;
    // The same under RUNTIME_DIR / backend, where locate_runtime finds it.
    std::filesystem::path install_runtime_fake(const std::string& backend,
                                               const core::Json& script) const;
    // Puts the fake nvidia-smi on PATH with `script` beside it.
    void install_nvidia_smi(const core::Json& script) const;
    // Writes the model file of `key` and pins the catalogue digest to its content.
    std::filesystem::path install_model_file(const std::string& key,
                                             const std::string& tail = "model") const;
};

} // namespace model_host_test
