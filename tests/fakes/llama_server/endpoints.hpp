// The server's HTTP answers: /health, /v1/models and /v1/chat/completions in the forms
// the real llama-server gives them, chat answers taken from the script's table.
#pragma once

#include "arguments.hpp"
#include "http.hpp"
#include "script.hpp"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>

namespace fake_llama {

class Endpoints {
public:
    Endpoints(const Arguments& arguments, const Script& script);

    void set_ready() noexcept { m_ready = true; }
    Response answer(const Request& request);

private:
    Response chat(const Request& request);
    Response step_answer(const Json& step, const Json& body, const std::string& title,
                         long prompt_tokens);
    void record(const Request& request, Json timing);

    const Arguments& m_arguments;
    const Script& m_script;
    std::string m_alias;
    std::atomic<bool> m_ready{false};
    std::mutex m_slot;                         // one generation at a time (--parallel 1)
    std::map<std::string, std::size_t> m_seen; // title -> requests answered so far
    std::mutex m_record_lock;
    unsigned long m_next_id = 0;
};

// The token count this stand-in charges for a text: about four bytes a token.
long tokens_of(const std::string& text);

} // namespace fake_llama
