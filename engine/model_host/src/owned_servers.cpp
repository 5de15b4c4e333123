#include "owned_servers.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <sys/wait.h>
#include <thread>

namespace model_host {

namespace {

// Waits for the child to end, up to `limit`; true when it has ended (and was reaped).
bool wait_for_exit(int pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const int result = ::waitpid(pid, &status, WNOHANG);
        if (result == pid || (result < 0 && errno == ECHILD)) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

} // namespace

OwnedServers& OwnedServers::instance() {
    static OwnedServers registry;
    return registry;
}

OwnedServers::~OwnedServers() {
    while (!m_servers.empty()) {
        stop(m_servers.front().first);
    }
}

std::vector<std::string> OwnedServers::keys() const {
    std::vector<std::string> out;
    out.reserve(m_servers.size());
    for (const auto& [key, pid] : m_servers) {
        out.push_back(key);
    }
    return out;
}

void OwnedServers::stop(const std::string& key) {
    const auto found = std::find_if(m_servers.begin(), m_servers.end(),
                                    [&](const auto& entry) { return entry.first == key; });
    if (found == m_servers.end()) {
        return;
    }
    const int pid = found->second;
    m_servers.erase(found);
    if (::kill(pid, SIGTERM) != 0) {
        return; // already gone
    }
    if (!wait_for_exit(pid, std::chrono::seconds(7))) {
        ::kill(pid, SIGKILL);
        wait_for_exit(pid, std::chrono::seconds(7));
    }
}

} // namespace model_host
