/*
 * Runs a child process for a test and reads its recorded requests back from disk. The constructor
 * writes the script and model files into a temporary folder, starts the program, then polls its
 * error output until the port is known. The record path travels inside the script, and requests()
 * and chat_bodies() reread that file on each call.
 */
#include "fake_llama_server.hpp"

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace test_support {

FakeLlamaServer::FakeLlamaServer(const std::string& program, const core::Json& script)
    : FakeLlamaServer(program, script, Options{}) {}

FakeLlamaServer::FakeLlamaServer(const std::string& program, const core::Json& script,
                                 Options options) {
    core::Json written = script;
    written["record"] = (m_folder / "requests.jsonl").string();
    std::ofstream(m_folder / "script.json") << written.dump();
    std::ofstream(m_folder / "model.gguf", std::ios::binary) << "GGUF\x03\x00\x00\x00";
    std::vector<std::string> arguments = {
        "-m",     (m_folder / "model.gguf").string(), "--host",  options.host,
        "--port", std::to_string(options.port),       "--alias", options.alias};
    arguments.insert(arguments.end(), options.arguments.begin(), options.arguments.end());
    m_process = std::make_unique<ChildProcess>(
        program, arguments,
        std::map<std::string, std::string>{
            {"ONDRIVEL_FAKE_LLAMA_SCRIPT", (m_folder / "script.json").string()}});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    m_host = options.host;
    const std::string marker = "listening on http://";
    const std::string bound = "start: couldn't bind";
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string text = m_process->error_text();
        const std::size_t at = text.find(marker);
        // Stays npos until the whole line has arrived, so a port cut off in mid-number is not
        // parsed.
        const std::size_t end = at == std::string::npos ? at : text.find('\n', at);
        if (end != std::string::npos) {
            // The last colon before the line end precedes the port, even when the host is an IPv6
            // address with colons of its own.
            m_port = std::stoi(text.substr(text.rfind(':', end) + 1));
            return;
        }
        // No listening line has been seen at this point, so the port can only come from the
        // options.
        if (!options.wait_ready && text.find("load_model: loading model") != std::string::npos) {
            m_port = options.port;
            return;
        }
        // The 5 ms wait is both the pause between polls and the check for an early exit.
        if (m_process->wait(std::chrono::milliseconds(5))) {
            throw std::runtime_error("the fake llama-server ended: " + text);
        }
    }
    throw std::runtime_error("the fake llama-server did not start: " + m_process->error_text());
}

FakeLlamaServer::~FakeLlamaServer() {
    // A zero wait only asks whether the child has already ended, in which case no signal is sent.
    if (!m_process->wait(std::chrono::milliseconds(0))) {
        m_process->send_signal(SIGTERM);
        if (!m_process->wait(std::chrono::seconds(5))) {
            m_process->send_signal(SIGKILL);
            m_process->wait(std::chrono::seconds(5));
        }
    }
}

std::string FakeLlamaServer::base_url() const {
    const std::string host = m_host.find(':') != std::string::npos ? "[" + m_host + "]" : m_host;
    return "http://" + host + ":" + std::to_string(m_port);
}

std::vector<core::Json> FakeLlamaServer::requests() const {
    std::vector<core::Json> lines;
    std::ifstream file(m_folder / "requests.jsonl", std::ios::binary);
    std::string line;
    // If the file does not exist yet, the loop body does not run and the list is empty.
    while (std::getline(file, line)) {
        lines.push_back(core::Json::parse(line));
    }
    return lines;
}

std::vector<core::Json> FakeLlamaServer::chat_bodies() const {
    std::vector<core::Json> bodies;
    for (const core::Json& request : requests()) {
        if (request["path"] == "/v1/chat/completions") {
            // body is itself JSON held in a string, so it needs a second parse.
            bodies.push_back(core::Json::parse(request["body"].get<std::string>()));
        }
    }
    return bodies;
}

std::string FakeLlamaServer::log() {
    return m_process->error_text();
}

} // namespace test_support
