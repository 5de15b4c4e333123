// The registry of model servers started by this engine process: one object for the
// module, used from the engine's main thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace model_host {

class OwnedServers {
public:
    static OwnedServers& instance();

    // Keys in start order.
    std::vector<std::string> keys() const;
    // Forgets the key and stops its process; no-op for an unknown key.
    void stop(const std::string& key);

private:
    OwnedServers() = default;
    ~OwnedServers();

    // Model key and server process id, in start order. Filled when servers are started.
    std::vector<std::pair<std::string, int>> m_servers;
};

} // namespace model_host
