// The engine over its pipes, as the end-to-end tests drive it: started with its
// ReadyMessage read, one request at a time answered by its ResultMessage.
#pragma once

#include "child_process.hpp"
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

namespace e2e {

// Starts `program` with `environment` added to the test's own and checks that its first
// line is the ReadyMessage (a failure ends the calling test's set-up step).
inline void start_engine(std::unique_ptr<test_support::ChildProcess>& engine,
                         const std::string& program,
                         const std::map<std::string, std::string>& environment) {
    engine = std::make_unique<test_support::ChildProcess>(program, std::vector<std::string>{},
                                                          environment);
    const auto ready = engine->read_line();
    ASSERT_TRUE(ready.has_value()) << engine->error_text();
    ASSERT_EQ(*ready, R"({"type":"ready","protocol":1})");
}

// Sends one request and returns its ResultMessage (events before it are skipped), or null
// with a test failure when the engine answers nothing within `timeout` per line.
inline core::Json result_message(test_support::ChildProcess& engine, const std::string& id,
                                 const std::string& action, const core::Json& params,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const core::Json line = {{"id", id}, {"action", action}, {"params", params}};
    EXPECT_TRUE(engine.write(line.dump() + "\n"));
    for (;;) {
        const auto text = engine.read_line(timeout);
        if (!text) {
            ADD_FAILURE() << "no answer to " << action << ": " << engine.error_text();
            return core::Json();
        }
        core::Json message = core::Json::parse(*text);
        if (message["type"] == "result") {
            EXPECT_EQ(message["id"], id);
            return message;
        }
    }
}

// The ActionResult of one request, as result_message reads it.
inline core::Json request(test_support::ChildProcess& engine, const std::string& id,
                          const std::string& action, const core::Json& params,
                          std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    core::Json message = result_message(engine, id, action, params, timeout);
    return message.is_null() ? core::Json() : message["result"];
}

} // namespace e2e
