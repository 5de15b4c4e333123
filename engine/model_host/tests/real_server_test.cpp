// The real llama.cpp server, when this computer has one: a `llama-server` on PATH and a
// model file named by ONDRIVEL_TEST_GGUF. Skipped otherwise.
#include "model_host/prepare.hpp"

#include "child_output.hpp"
#include "model_host/catalog.hpp"
#include "model_host/owned_servers.hpp"
#include "model_host/store.hpp"
#include "model_host_fixture.hpp"

#include <gmock/gmock.h>

#include <cstdlib>

namespace {

TEST(RealServer, StartsThroughThePreparationAndServesTheAlias) {
    const std::optional<std::filesystem::path> program =
        model_host::detail::find_on_path("llama-server");
    const char* gguf = std::getenv("ONDRIVEL_TEST_GGUF");
    std::error_code code;
    if (!program || gguf == nullptr || !std::filesystem::is_regular_file(gguf, code)) {
        GTEST_SKIP() << "needs a llama-server on PATH and ONDRIVEL_TEST_GGUF naming a model file";
    }
    model_host::seams::reset();
    model_host::seams::pin_model_port("4b", model_host_test::free_port());
    ::setenv("ONDRIVEL_LLAMA_EXE", program->c_str(), 1);

    // The model enters the store as a copy (or a second name), never as a link.
    const std::filesystem::path model = model_host::_safe_model_path("4b");
    std::filesystem::create_directories(model.parent_path());
    std::filesystem::remove(model, code);
    std::filesystem::create_hard_link(gguf, model, code);
    if (code) {
        std::filesystem::copy_file(gguf, model);
    }
    model_host::seams::pin_model_digest("4b", model_host::sha256(model));

    model_host_test::Recorder recorder;
    EXPECT_EQ(model_host::prepare_local_ai(
                  "4b", recorder.callback(),
                  {.downloads = model_host::Downloads::forbidden, .backend_mode = "cpu"}),
              "ondrivel-qwen35-4b");
    EXPECT_TRUE(model_host::ready("4b"));
    EXPECT_EQ(model_host::running_backend("4b"), "CPU");
    EXPECT_EQ(recorder.lines.back(), "ИИ 4B запущен · CPU · локально");

    model_host::stop_owned_ai();
    EXPECT_FALSE(model_host::ready("4b"));
    std::filesystem::remove(model, code);
    ::unsetenv("ONDRIVEL_LLAMA_EXE");
    model_host::seams::reset();
}

} // namespace
