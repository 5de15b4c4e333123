// A scripted stand-in for the engine program, for the client's tests. Started without
// arguments, it reads "fake-engine.script" from its working folder and runs it line by line;
// everything it receives and observes goes to "fake-engine.log" beside it.
//
// Script commands (one a line; empty lines and lines starting with # are skipped):
//   send TEXT        write TEXT and a line feed; {id:ACTION} becomes the id of the last
//                    received request of that action
//   part TEXT        write TEXT without a line feed
//   fill N           write N bytes "x" without a line feed
//   flush            flush standard output now (sends, parts and fills are buffered)
//   expect ACTION    read requests until one of ACTION arrives (exit 0 at end of input)
//   sleep MS         flush, then wait
//   stderr TEXT      write TEXT to standard error
//   env NAME         log "env NAME=value" or "env NAME unset"
//   cwd              log "cwd PATH"
//   exit CODE        flush and end with CODE
//   crash            flush and die by a signal, as a crashing engine does
// At the end of the script it reads (and logs) requests until its input ends, then exits 0.
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>

namespace {

std::ofstream log_file;
std::map<std::string, std::string> last_ids;

void log_line(const std::string& text) {
    log_file << text << '\n';
    log_file.flush();
}

// Reads one request line; false at the end of input.
bool read_request(std::string& action) {
    std::string line;
    if (!std::getline(std::cin, line)) {
        log_line("eof");
        return false;
    }
    log_line("request " + line);
    const nlohmann::json request = nlohmann::json::parse(line, nullptr, false);
    action.clear();
    if (request.is_object() && request.contains("action") && request["action"].is_string()) {
        action = request["action"].get<std::string>();
        if (request.contains("id") && request["id"].is_string()) {
            last_ids[action] = request["id"].get<std::string>();
        }
    }
    return true;
}

std::string expand(std::string text) {
    for (std::size_t start = text.find("{id:"); start != std::string::npos;
         start = text.find("{id:", start)) {
        const std::size_t end = text.find('}', start);
        if (end == std::string::npos) {
            break;
        }
        const std::string action = text.substr(start + 4, end - start - 4);
        const std::string id = last_ids.count(action) != 0 ? last_ids[action] : "";
        text.replace(start, end - start + 1, id);
        start += id.size();
    }
    return text;
}

} // namespace

int main() {
    log_file.open("fake-engine.log", std::ios::app);
    std::ifstream script("fake-engine.script");
    if (!script) {
        std::fprintf(stderr, "fake engine: no script\n");
        return 2;
    }
    std::string line;
    while (std::getline(script, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        const std::size_t space = line.find(' ');
        const std::string command = line.substr(0, space);
        const std::string argument = space == std::string::npos ? "" : line.substr(space + 1);
        if (command == "send") {
            std::cout << expand(argument) << '\n';
        } else if (command == "part") {
            std::cout << expand(argument);
        } else if (command == "fill") {
            std::cout << std::string(std::stoul(argument), 'x');
        } else if (command == "flush") {
            std::cout.flush();
        } else if (command == "expect") {
            std::cout.flush();
            std::string action;
            do {
                if (!read_request(action)) {
                    return 0;
                }
            } while (action != argument);
        } else if (command == "sleep") {
            std::cout.flush();
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(argument)));
        } else if (command == "stderr") {
            std::cerr << argument;
            std::cerr.flush();
        } else if (command == "env") {
            const char* value = std::getenv(argument.c_str());
            log_line("env " + argument + (value != nullptr ? "=" + std::string(value) : " unset"));
        } else if (command == "cwd") {
            log_line("cwd " + std::filesystem::current_path().string());
        } else if (command == "exit") {
            std::cout.flush();
            return std::stoi(argument);
        } else if (command == "crash") {
            std::cout.flush();
            std::raise(SIGKILL);
        } else {
            std::fprintf(stderr, "fake engine: unknown command %s\n", command.c_str());
            return 2;
        }
    }
    std::cout.flush();
    std::string action;
    while (read_request(action)) {
    }
    return 0;
}
