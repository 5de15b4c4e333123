// Sections: the registry; stopping; the loopback readiness query.
#include "model_host/owned_servers.hpp"

#include "core/errors.hpp"
#include "core/py.hpp"
#include "loaded_model.hpp"
#include "model_host/catalog.hpp"
#include "proof_pass/exchange.hpp"
#include "seams.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <mutex>
#include <utility>

namespace model_host {

// ---------------------------------------------------------------------------------------
// The registry

namespace {

// The module's one registry. Its destructor is the exit hook: whatever is still
// registered when the process ends is stopped.
class OwnedServers;
// Both are declared ahead of their definitions in the stopping section: the registry's destructor
// needs stop_all, and release_owned_server needs release_from.
void stop_all(OwnedServers& registry);
std::optional<OwnedServer> release_from(OwnedServers& registry, std::string_view model_key);

// Server handles by model key, guarded by one mutex. The members are public because the free
// functions below do the locking themselves. A vector instead of a map keeps the keys in order of
// registration.
class OwnedServers {
public:
    static OwnedServers& instance() {
        static OwnedServers registry;
        return registry;
    }

    std::mutex mutex;
    std::vector<std::pair<std::string, OwnedServer>> servers;

    // The caller must hold the mutex for the call and for as long as it uses the iterator.
    std::vector<std::pair<std::string, OwnedServer>>::iterator find(std::string_view key) {
        return std::find_if(servers.begin(), servers.end(),
                            [&](const auto& entry) { return entry.first == key; });
    }

private:
    OwnedServers() = default;
    ~OwnedServers() {
        // An exception leaving a destructor would terminate the process, so a server that could
        // not be stopped is only reported.
        try {
            stop_all(*this);
        } catch (const std::exception& failure) {
            std::fprintf(stderr, "stop_owned_ai: %s\n", failure.what());
        }
    }
};

} // namespace

// The port comes from the catalogue, so a key always leads to the same address. The ValueError for
// an unknown key also passes through serves_alias to the callers of ready and served_elsewhere.
std::string endpoint_for(std::string_view model_key) {
    const ModelCatalogEntry* entry = model_info(model_key);
    if (entry == nullptr) {
        throw core::ValueError("Поддерживаются модели Qwen3.5: 4B, 9B, 27B.");
    }
    return "http://127.0.0.1:" + std::to_string(entry->port);
}

void register_owned_server(const std::string& model_key, ServerProcess process,
                           const std::string& backend) {
    OwnedServers& registry = OwnedServers::instance();
    std::optional<OwnedServer> replaced;
    {
        const std::lock_guard lock(registry.mutex);
        const auto found = registry.find(model_key);
        if (found != registry.servers.end()) {
            replaced = std::move(found->second);
            // The new server takes over the old slot, so a key stays unique and keeps its place in
            // the order.
            found->second = OwnedServer{std::move(process), backend};
        } else {
            registry.servers.emplace_back(model_key, OwnedServer{std::move(process), backend});
        }
    }
    // A replaced handle ends its process as it goes (outside the lock).
}

// Passes ownership to the caller: the key is forgotten, but nothing is terminated here.
std::optional<OwnedServer> release_owned_server(std::string_view model_key) {
    return release_from(OwnedServers::instance(), model_key);
}

bool is_owned(std::string_view model_key) {
    OwnedServers& registry = OwnedServers::instance();
    const std::lock_guard lock(registry.mutex);
    return registry.find(model_key) != registry.servers.end();
}

// False covers both an unknown key and a process still running after `grace`; the time-out
// exception is what signals the latter. The registry is not locked during the wait.
bool owned_server_ended(std::string_view model_key, std::chrono::milliseconds grace) {
    OwnedServer* server = owned_server(model_key);
    if (server == nullptr) {
        return false;
    }
    try {
        server->process.wait(grace);
        return true;
    } catch (const core::TimeoutExpired&) {
        return false;
    }
}

std::vector<std::string> owned_model_keys() {
    OwnedServers& registry = OwnedServers::instance();
    const std::lock_guard lock(registry.mutex);
    std::vector<std::string> keys;
    keys.reserve(registry.servers.size());
    for (const auto& entry : registry.servers) {
        keys.push_back(entry.first);
    }
    return keys;
}

// The pointer leads into the registry's vector and the lock is released on return. Registering,
// releasing or stopping a server afterwards can invalidate it, so use it at once and do not store
// it.
OwnedServer* owned_server(std::string_view model_key) {
    OwnedServers& registry = OwnedServers::instance();
    const std::lock_guard lock(registry.mutex);
    const auto found = registry.find(model_key);
    return found == registry.servers.end() ? nullptr : &found->second;
}

std::optional<std::string> running_backend(std::string_view key) {
    OwnedServer* server = owned_server(key);
    // poll() holds a value once the process has ended, so an ended server that is still registered
    // has no running backend.
    if (server == nullptr || server->process.poll()) {
        return std::nullopt;
    }
    return core::ascii_upper(server->backend);
}

// ---------------------------------------------------------------------------------------
// Stopping

void _terminate(ServerProcess& process, const TerminateOptions& options) {
    // Goes from a polite request to a kill, waiting after each. An OSError from these calls, for
    // instance because the process vanished between the poll and the signal, ends the attempt
    // quietly.
    try {
        if (process.poll()) {
            return;
        }
        process.terminate();
        try {
            process.wait(options.timeout);
            return;
        } catch (const core::TimeoutExpired&) {
            // Asked politely and still running: it is killed below.
        }
        process.kill();
    } catch (const core::OSError&) {
        return;
    }
    // This wait stands outside the try, so a process that outlasts even the kill reaches the
    // caller as TimeoutExpired.
    process.wait(seams::kill_wait(std::chrono::seconds(3)));
}

namespace {

std::optional<OwnedServer> release_from(OwnedServers& registry, std::string_view model_key) {
    const std::lock_guard lock(registry.mutex);
    const auto found = registry.find(model_key);
    if (found == registry.servers.end()) {
        return std::nullopt;
    }
    // The handle is moved out before erase, which would otherwise destroy it with its slot.
    OwnedServer server = std::move(found->second);
    registry.servers.erase(found);
    return server;
}

// The entry leaves the registry first and the process is ended afterwards without the lock, so
// other registry calls are not held up for the seconds this can take. The key stays forgotten even
// when _terminate throws. An unknown key does nothing.
void stop_in(OwnedServers& registry, std::string_view model_key) {
    std::optional<OwnedServer> server = release_from(registry, model_key);
    if (server) {
        _terminate(server->process, {.timeout = seams::terminate_timeout(std::chrono::seconds(7))});
    }
}

void stop_all(OwnedServers& registry) {
    // The keys are copied because stop_in locks the same mutex and erases from the vector; looping
    // over the vector itself would deadlock or use a dead iterator.
    std::vector<std::string> keys;
    {
        const std::lock_guard lock(registry.mutex);
        for (const auto& entry : registry.servers) {
            keys.push_back(entry.first);
        }
    }
    std::exception_ptr first_failure;
    for (const std::string& key : keys) {
        try {
            stop_in(registry, key);
        } catch (const core::TimeoutExpired&) {
            // One server that does not end in time must not keep the others running, so the first
            // time-out is held back and raised after every key has been tried.
            if (!first_failure) {
                first_failure = std::current_exception();
            }
        }
    }
    if (first_failure) {
        std::rethrow_exception(first_failure);
    }
}

} // namespace

void stop_model(std::string_view model_key) {
    stop_in(OwnedServers::instance(), model_key);
}

void stop_owned_ai() {
    stop_all(OwnedServers::instance());
}

// ---------------------------------------------------------------------------------------
// The loopback readiness query

std::optional<std::string> detail::loaded_model_id(const std::string& endpoint,
                                                   std::chrono::milliseconds timeout) {
    try {
        return proof_pass::loaded_model(endpoint, timeout);
    } catch (const core::Error&) {
        // No server, a refusal, a time-out or an answer that names no model.
        return std::nullopt;
    }
}

bool detail::serves_alias(std::string_view model_key, std::chrono::milliseconds timeout) {
    const std::string endpoint = endpoint_for(model_key);
    const std::optional<std::string> id = detail::loaded_model_id(endpoint, timeout);
    // The name is compared because another model or program may be answering on the port. The
    // lookup cannot be null here: endpoint_for has already thrown for an unknown key.
    return id && *id == model_info(model_key)->alias;
}

// Tells only that the right model answers, not who started it.
bool ready(std::string_view model_key) {
    return detail::serves_alias(model_key, std::chrono::seconds(5));
}

bool served_elsewhere(std::string_view model_key) {
    // A model server answers at once; a listener that does not is not one.
    return !is_owned(model_key) && detail::serves_alias(model_key, detail::FOREIGN_ANSWER_WAIT);
}

} // namespace model_host
