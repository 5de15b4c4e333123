// A session beside the model runtime: a private data folder, short waits, free ports in
// place of the catalogue's, and the fake llama-server as the user's CPU engine. Nothing
// reaches a public host.
#pragma once

#include "fake_llama_server.hpp"
#include "model_host/catalog.hpp"
#include "model_host/http.hpp"
#include "model_host/model_host.hpp"
#include "model_host/owned_servers.hpp"
#include "model_host/store.hpp"
#include "seams.hpp"
#include "session_fixture.hpp"
#include "temp_dir.hpp"
#include "web_server.hpp"

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace session_test {

using namespace std::chrono_literals;

inline const std::string NINE_B = "Qwen3.5-9B-Q3_K_M.gguf";
inline const std::string TWENTY_SEVEN_B = "Qwen3.5-27B-Q3_K_M.gguf";
// The explicit length keeps the three zero bytes: built from the bare literal, the string would
// end at the first of them and hold 5 bytes instead of 8.
inline const std::string GGUF = std::string("GGUF\x03\x00\x00\x00", 8);

class ModelRuntimeTest : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        std::error_code ignored;
        // ROOT() does not lie in this fixture's scratch folder, so model files from an earlier
        // test could still be there and make a missing model look installed.
        std::filesystem::remove_all(model_host::ROOT(), ignored);
        // Has to come before the overrides below; run after them, it would undo the short waits
        // and the pinned ports.
        model_host::seams::reset();
        model_host::seams::Seams& seams = model_host::seams::current();
        seams.readiness_interval = 20ms;
        seams.evidence_interval = 20ms;
        seams.terminate_timeout = 2s;
        // Neither path is created by this set-up, so the graphics hardware of the machine running
        // the tests stays out of the result and tests can expect the CPU engine.
        seams.drm_root = scratch / "drm";
        seams.pci_ids = scratch / "none";
        for (const char* key : {"4b", "9b", "27b"}) {
            model_host::seams::pin_model_port(key, free_port());
        }
        // Saved before PATH is pointed at an empty folder, where no installed program can be found
        // by name; TearDown puts it back.
        m_path = std::getenv("PATH");
        std::filesystem::create_directories(scratch / "bin");
        ::setenv("PATH", (scratch / "bin").c_str(), 1);
        std::filesystem::create_directories(scratch / "engine");
        // The script is written beside the link, not beside the real executable, so each test has
        // one of its own.
        std::filesystem::create_symlink(FAKE_LLAMA_SERVER, scratch / "engine" / "llama-server");
        write_text(scratch / "engine" / "fake-llama-script.json", "{}");
        ::setenv("ONDRIVEL_LLAMA_EXE", (scratch / "engine" / "llama-server").c_str(), 1);
        // Nothing reaches a public host: these refuse at once.
        ::setenv("ONDRIVEL_MODEL_HUB_URL", "https://127.0.0.1:1/", 1);
        ::setenv("ONDRIVEL_RELEASES_API_HOST", "127.0.0.1:1", 1);
        ::setenv("ONDRIVEL_RELEASES_WEB_HOST", "127.0.0.1:1", 1);
    }
    void TearDown() override {
        // The error is swallowed so that the environment and the seams are still restored for the
        // next test.
        try {
            model_host::stop_owned_ai();
        } catch (const core::Error&) {
            // A server that outlived its kill is reaped by its handle.
        }
        // ONDRIVEL_CA_FILE is not set by SetUp: a test that sets it gets it cleared here, and
        // unsetting an absent variable does nothing.
        for (const char* name :
             {"ONDRIVEL_LLAMA_EXE", "ONDRIVEL_MODEL_HUB_URL", "ONDRIVEL_RELEASES_API_HOST",
              "ONDRIVEL_RELEASES_WEB_HOST", "ONDRIVEL_CA_FILE"}) {
            ::unsetenv(name);
        }
        ::setenv("PATH", m_path.c_str(), 1);
        model_host::seams::reset();
        SessionTest::TearDown();
    }

    static int free_port() {
        fakes::WebServer probe(nullptr);
        return probe.port();
    }

    std::filesystem::path models() const { return model_host::MODELS_DIR(); }

    // A model file the fake server loads, with its digest pinned in the catalogue.
    std::filesystem::path installed(const std::string& key, const std::string& tail = "weights") {
        const std::filesystem::path path = model_host::_safe_model_path(key);
        write_text(path, GGUF + tail);
        // The digest is taken from the file just written, so this has to follow write_text; with
        // the default tail that file is 8 + 7 = 15 bytes.
        model_host::seams::pin_model_digest(key, model_host::sha256(path));
        return path;
    }

    // Reads the file on disk rather than the session's memory, so a test that uses it proves the
    // settings were really saved.
    core::Json saved_settings() const {
        return core::parse_json(read_text(folder / "native_settings.json"));
    }

    std::vector<std::string> progress_texts() const {
        std::vector<std::string> texts;
        for (const core::Json& event : events) {
            if (event["type"] == "progress") {
                texts.push_back(event["message"].get<std::string>());
            }
        }
        return texts;
    }

    core::Json row(const core::Json& snapshot, const std::string& key) const {
        for (const core::Json& model : snapshot["models"]) {
            if (model["key"] == key) {
                return model;
            }
        }
        return nullptr;
    }

    test_support::TempDir scratch;

private:
    std::string m_path;
};

} // namespace session_test
