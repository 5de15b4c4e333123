// proof_pass_check_bench: the engine's own time per title in model_check against the fake
// llama-server answering at once, beside the time the server itself spends on each
// request, for 100 and for 5000 titles. The floor is 1% of a real model's answer time on
// this machine's CPU (about 1 s per title): 10 ms of engine time per title.
//
//   wall    model_check from the first request to the last result, per title
//   server  the fake server's own handling of the chat requests (request read to answer
//           built), per title
//   engine  wall - server: request body, HTTP exchange on loopback, guards, context
#include "proof_pass/proof_pass.hpp"

#include "fake_llama_server.hpp"

#include <chrono>
#include <cstdio>
#include <string>

namespace {

constexpr double FLOOR_MS = 10.0;

const char* const WORDS[] = {"монтаж", "титр",   "сцена", "кадр",  "город",   "река",
                             "вечер",  "дорога", "свет",  "ветер", "история", "время"};

core::Json titles(std::size_t count) {
    core::Json items = core::Json::array();
    for (std::size_t i = 0; i < count; ++i) {
        std::string text = "Титр " + std::to_string(i) + ":";
        for (std::size_t w = 0; w < 6; ++w) {
            text += " ";
            text += WORDS[(i * 7 + w * 3) % 12];
        }
        core::Json item = core::Json::object();
        item["id"] = "title-" + std::to_string(i);
        item["new_text"] = text;
        item["sequence_file"] = "SeqContainer/" + std::to_string(i / 50) + ".xml";
        item["timeline_name"] = "Монтаж";
        item["start"] = static_cast<std::int64_t>((count - i) * 24);
        item["track"] = 1;
        items.push_back(std::move(item));
    }
    return items;
}

} // namespace

int main() {
    std::printf("proof_pass_check_bench: engine time per title in model_check, fake server "
                "answering at once\n");
    std::printf("floor: %.1f ms engine time per title (1%% of ~1 s per real model answer)\n\n",
                FLOOR_MS);
    std::printf("%8s %12s %12s %12s %10s %8s\n", "titles", "wall ms/t", "server ms/t",
                "engine ms/t", "vs floor", "ok");
    for (const std::size_t count : {std::size_t{100}, std::size_t{5000}}) {
        test_support::FakeLlamaServer server(FAKE_LLAMA_SERVER,
                                             core::Json{{"load_ms", 0}, {"record_bodies", false}});
        proof_pass::ModelCheckOptions options;
        options.endpoint = server.base_url();
        options.expected_model = "ondrivel-qwen35-4b";
        const core::Json items = titles(count);
        const auto started = std::chrono::steady_clock::now();
        const core::Json results = proof_pass::model_check(items, options);
        const double wall_ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
                .count();
        double server_ms = 0.0;
        for (const core::Json& request : server.requests()) {
            server_ms += request["handle_us"].get<double>() / 1000.0;
        }
        std::size_t accepted = 0;
        for (const core::Json& result : results) {
            if (result["status"] == "ok") {
                ++accepted;
            }
        }
        const double per_title = wall_ms / static_cast<double>(count);
        const double server_per_title = server_ms / static_cast<double>(count);
        const double engine_per_title = per_title - server_per_title;
        std::printf("%8zu %12.3f %12.3f %12.3f %9.2f%% %8zu\n", count, per_title, server_per_title,
                    engine_per_title, 100.0 * engine_per_title / FLOOR_MS, accepted);
    }
    return 0;
}
