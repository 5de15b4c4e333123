// Sections: the command line; the log files; the start with its readiness and evidence
// waits.
#include "model_host/server_start.hpp"

#include "core/errors.hpp"
#include "core/handles.hpp"
#include "core/py.hpp"
#include "loaded_model.hpp"
#include "model_host/backends.hpp"
#include "model_host/catalog.hpp"
#include "model_host/model_host.hpp"
#include "model_host/offload_evidence.hpp"
#include "model_host/owned_servers.hpp"
#include "seams.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace model_host {

// ---------------------------------------------------------------------------------------
// The command line

unsigned _thread_count(std::optional<unsigned> logical_processors) {
    // Half the logical processors, kept within 2 to 8: 12 gives 6, 32 gives 8, 2 gives 2. An
    // unknown count is taken as 4 and gives 2.
    return std::clamp(logical_processors.value_or(4) / 2, 2U, 8U);
}

// Only builds the list and starts nothing. Element 0 is the program itself, which _start_server
// drops again because spawn puts the program first on its own.
std::vector<std::string> _server_command(std::string_view model_key,
                                         const std::filesystem::path& model_path,
                                         std::string_view backend,
                                         const std::filesystem::path& binary, bool unified_cli,
                                         GpuStrictness strictness, unsigned threads) {
    const ModelCatalogEntry* entry = model_info(model_key);
    if (entry == nullptr) {
        throw core::ValueError("Поддерживаются модели Qwen3.5: 4B, 9B, 27B.");
    }
    std::vector<std::string> command = {binary.string()};
    if (unified_cli) {
        command.emplace_back("serve");
    }
    // The server listens on loopback only, so other machines cannot reach it. The alias is the
    // name by which require_free_port later recognises an Ondrivel server, so both must come from
    // the same catalogue.
    const std::vector<std::string> common = {"-m",      model_path.string(),
                                             "--host",  "127.0.0.1",
                                             "--port",  std::to_string(entry->port),
                                             "--alias", entry->alias,
                                             "-c",      "4096"};
    command.insert(command.end(), common.begin(), common.end());
    // -ngl is the number of layers llama.cpp places on the GPU, so 0 keeps the model's layers on
    // the processor. A strict GPU start turns --fit off, so the server does not adjust its
    // settings to the free memory; any other GPU start allows it.
    if (backend == "cpu") {
        command.insert(command.end(), {"-ngl", "0"});
    } else if (strictness == GpuStrictness::strict) {
        command.insert(command.end(), {"-ngl", "999", "--fit", "off"});
    } else {
        command.insert(command.end(), {"-ngl", "99", "--fit", "on"});
    }
    command.insert(command.end(), {"--parallel", "1", "--jinja", "--reasoning", "off", "-t",
                                   std::to_string(threads)});
    // A GPU start is judged by what gpu_offload_report finds in the log, so the log needs the
    // detailed lines, without colour codes mixed into the text.
    if (backend != "cpu") {
        command.insert(command.end(), {"--verbosity", "4", "--log-colors", "off"});
    }
    return command;
}

// ---------------------------------------------------------------------------------------
// The log files

namespace {

// The current, previous and fallback log names all grow from this stem, for example
// "llama-9b-cuda"; the clean-up recognises its files by it.
std::string log_stem(std::string_view model_key, std::string_view backend) {
    return "llama-" + std::string(model_key) + "-" + std::string(backend);
}

// "<stem>-<digits>.log": the name a start used when the old log could not be moved.
bool is_fallback_log(const std::string& name, const std::string& stem) {
    if (!name.starts_with(stem + "-") || !name.ends_with(".log")) {
        return false;
    }
    // The 5 is the dash plus ".log". For the stem "llama-9b-cuda" (13 characters) and the name
    // "llama-9b-cuda-1700.log" (22) this takes 4 characters from position 14: "1700". The checks
    // above guarantee at least those 5 extra characters, so the subtraction cannot wrap. The
    // previous log has a dot after the stem and never gets this far.
    const std::string_view digits =
        std::string_view(name).substr(stem.size() + 1, name.size() - stem.size() - 5);
    return !digits.empty() &&
           std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The data folder is ours; the bound only limits what a crowded one can cost.
constexpr std::size_t MAX_ROOT_ENTRIES = 100000;

void remove_stale_fallback_logs(std::string_view model_key, std::string_view backend,
                                const std::filesystem::path& keep) {
    const std::string stem = log_stem(model_key, backend);
    // Collected first and removed after the walk, so the folder does not change under the
    // iterator.
    std::vector<std::filesystem::path> stale;
    std::error_code code;
    std::size_t seen = 0;
    for (std::filesystem::directory_iterator entry(ROOT(), code), end;
         !code && entry != end && ++seen <= MAX_ROOT_ENTRIES; entry.increment(code)) {
        const std::string name = entry->path().filename().string();
        std::error_code kind;
        // `keep` is the log the coming start will write. symlink_status looks at the entry itself,
        // so a link is left alone even if it points to a regular file.
        if (is_fallback_log(name, stem) && entry->path() != keep &&
            entry->symlink_status(kind).type() == std::filesystem::file_type::regular) {
            stale.push_back(entry->path());
        }
    }
    for (const std::filesystem::path& path : stale) {
        // One held open by a process that still runs stays until the next start.
        std::filesystem::remove(path, code);
    }
}

} // namespace

std::filesystem::path server_log_path(std::string_view model_key, std::string_view backend) {
    return ROOT() / (log_stem(model_key, backend) + ".log");
}

std::filesystem::path previous_server_log_path(std::string_view model_key,
                                               std::string_view backend) {
    return ROOT() / (log_stem(model_key, backend) + ".previous.log");
}

// Chooses the file the next start writes and keeps one earlier log beside it. Normally the old log
// becomes the ".previous.log" and its name is free again. If it cannot be moved, the new log gets
// a name with the current time in seconds and the old one stays as it is. With no old log the
// plain name is returned at once.
std::filesystem::path _rotate_server_log(std::string_view model_key, std::string_view backend) {
    std::filesystem::path log = server_log_path(model_key, backend);
    std::error_code code;
    if (std::filesystem::is_regular_file(log, code)) {
        try {
            seams::rename(log, previous_server_log_path(model_key, backend));
        } catch (const core::OSError&) {
            log = ROOT() / (log_stem(model_key, backend) + "-" +
                            std::to_string(static_cast<long long>(std::time(nullptr))) + ".log");
        }
    }
    // Has to follow the choice above: the chosen name may itself be a fallback name, and only
    // passing it as `keep` spares it.
    remove_stale_fallback_logs(model_key, backend, log);
    return log;
}

// ---------------------------------------------------------------------------------------
// The start

std::chrono::milliseconds _readiness_pause(int round) {
    // A fixed pause applies to every round and is not limited by `longest`.
    if (const std::optional<std::chrono::milliseconds> fixed = seams::readiness_interval()) {
        return *fixed;
    }
    // A server listens after a fraction of a second: short questions first, then once a
    // second while a large model loads.
    constexpr std::chrono::milliseconds first(50);
    constexpr std::chrono::milliseconds longest(1000);
    std::chrono::milliseconds pause = first;
    // Rounds 0 to 4 give 50, 100, 200, 400 and 800 ms; round 5 reaches 1600, which is cut to 1000.
    // Stopping at `longest` also keeps a high round number from overflowing the doubling.
    for (int i = 0; i < round && pause < longest; ++i) {
        pause *= 2;
    }
    return std::min(pause, longest);
}

namespace {

using Clock = std::chrono::steady_clock;

// Sleeps for `interval`, but not past the deadline: with 300 ms left, a pause of 1000 ms becomes
// 300. A deadline already passed gives a negative rest, which the clamp turns into no sleep.
void pause_for(std::chrono::milliseconds interval, Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    std::this_thread::sleep_for(std::clamp(left, std::chrono::milliseconds(0), interval));
}

// The message of a server that ended by itself; its entry leaves the registry unstopped.
[[noreturn]] void ended(std::string_view model_key, const std::string& backend_upper, int code,
                        const std::filesystem::path& log) {
    release_owned_server(model_key);
    throw core::RuntimeError("Сервер модели (" + backend_upper + ") завершился с кодом " +
                             std::to_string(code) + ". Лог: " + log.string() +
                             ". Из журнала: " + log_decisive_lines(log));
}

// True when something listens on 127.0.0.1:`port`. Nothing there is refused at once; a
// listener that does not complete the handshake within the wait counts as one.
bool port_taken(int port) {
    // Non-blocking, so that the wait for the handshake is bounded by poll below and not by the
    // system's long connect time-out.
    const core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        return true;
    }
    // In both cases the connection attempt goes on in the background and is worth waiting for. Any
    // other error, such as a refusal, means that no listener was found.
    if (errno != EINPROGRESS && errno != EINTR) {
        return false;
    }
    pollfd wait{fd.get(), POLLOUT, 0};
    int ready_count = 0;
    do {
        ready_count = ::poll(&wait, 1, 500);
    } while (ready_count < 0 && errno == EINTR);
    if (ready_count == 0) {
        return true;
    }
    // poll also reports a failed connection as ready, so readiness alone proves nothing. SO_ERROR
    // holds the outcome: 0 for a completed handshake, an error code for a refusal.
    int error = 0;
    socklen_t length = sizeof error;
    return ready_count > 0 && ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
           error == 0;
}

// Refuses a start on a port that another program holds: a server of another Ondrivel
// (it names one of the catalogue's aliases), any other answering server, or a listener
// that gives no model answer at all, soon (a silent one within FOREIGN_ANSWER_WAIT twice).
void require_free_port(std::string_view model_key, int port) {
    // Asks for a model id first, because that answer decides which message the user gets; the bare
    // connection test is needed only when no usable id comes back.
    const std::string number = std::to_string(port);
    if (const std::optional<std::string> id =
            detail::loaded_model_id(endpoint_for(model_key), detail::FOREIGN_ANSWER_WAIT);
        id && !id->empty()) {
        const ModelCatalog& catalog = MODEL_INFO();
        // Compared with every alias in the catalogue, not just the requested model's, so a server
        // running a different Ondrivel model on this port is recognised too.
        const bool ondrivel = std::any_of(catalog.begin(), catalog.end(), [&](const auto& entry) {
            return entry.second.alias == *id;
        });
        if (ondrivel) {
            throw core::RuntimeError("Порт " + number + " занят сервером (" + *id +
                                     "). Закройте другой экземпляр Ондривела.");
        }
    } else if (!port_taken(port)) {
        return;
    }
    // Reached by a server whose id is not in the catalogue, and by a listener that gave no id or
    // an empty one.
    throw core::RuntimeError("Порт " + number +
                             " занят другой программой, не сервером модели "
                             "Ондривела. Закройте эту программу или освободите порт " +
                             number + ".");
}

} // namespace

// Runs the whole start and blocks until the server is usable: port check, stop of the owned
// server, log rotation, spawn, readiness wait and, for a GPU backend, the evidence wait. Returns
// the alias the server was started with. Once the process is registered, each failure thrown below
// first releases its entry or calls stop_model, so a failed start is not left registered as a
// running one.
std::string _start_server(std::string_view model_key, const std::filesystem::path& model_path,
                          std::string_view backend, const std::filesystem::path& binary,
                          bool unified_cli, const ProgressCallback& progress,
                          const StartOptions& options) {
    // Checked before anything is stopped or renamed, so an unknown key changes nothing.
    const ModelCatalogEntry* entry = model_info(model_key);
    if (entry == nullptr) {
        throw core::ValueError("Поддерживаются модели Qwen3.5: 4B, 9B, 27B.");
    }
    const std::string key(model_key);
    const std::string backend_name(backend);
    const std::string backend_upper = core::ascii_upper(backend);

    // Anything on the port blocks the start, this process's own server included.
    require_free_port(model_key, entry->port);
    // Comes after the port check, so a refused start has stopped nothing, and before the rotation,
    // so an old server is told to stop before its log is moved.
    stop_owned_ai();
    core::with_os_errors([] { std::filesystem::create_directories(ROOT()); });
    const std::filesystem::path log = _rotate_server_log(model_key, backend);
    const std::vector<std::string> command =
        _server_command(model_key, model_path, backend, binary, unified_cli, options.strictness,
                        _thread_count(seams::logical_processors()));
    _status(progress, "Запускаю локальную модель · " + backend_upper + "…");

    {
        // O_TRUNC empties the file, so the evidence read later comes from this start alone. The
        // enclosing block closes this descriptor after the spawn; the child writes through its own
        // copies.
        core::UniqueFd log_fd(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!log_fd) {
            core::throw_os_error(errno, log);
        }
        ServerProcess process = ServerProcess::spawn(
            {.program = binary,
             .arguments = std::vector<std::string>(command.begin() + 1, command.end()),
             .environment = _backend_env(binary),
             .output_fd = log_fd.get(),
             .working_directory = binary.parent_path()});
        // From here the registry owns the process. The code below therefore looks the entry up
        // again each time and does not hold on to a pointer across a wait.
        register_owned_server(key, std::move(process), backend_name);
    }

    // Counted from after the spawn. The wait ends at this deadline or after READINESS_ROUNDS,
    // whichever comes first.
    const Clock::time_point deadline = Clock::now() + seams::readiness_deadline();
    bool answered = false;
    for (int round = 0; round < READINESS_ROUNDS && Clock::now() < deadline; ++round) {
        if (ready(model_key)) {
            answered = true;
            break;
        }
        // The entry can disappear while this thread sleeps, for instance when the server is
        // stopped elsewhere. There is then nothing left to wait for, and the start fails below.
        OwnedServer* server = owned_server(model_key);
        if (server == nullptr) {
            break;
        }
        // A server that dies while loading is reported at once with its exit code, without waiting
        // for the deadline.
        if (const std::optional<int> code = server->process.poll()) {
            ended(model_key, backend_upper, *code, log);
        }
        pause_for(_readiness_pause(round), deadline);
    }
    if (!answered) {
        // The server may have ended during the last pause; its exit code then says more than a
        // time-out would.
        if (OwnedServer* server = owned_server(model_key)) {
            if (const std::optional<int> code = server->process.poll()) {
                ended(model_key, backend_upper, *code, log);
            }
        }
        // Stopped before the message is built, so the log lines quoted in it can include what the
        // server wrote while closing.
        stop_model(model_key);
        throw core::RuntimeError("Истекло время запуска " + backend_upper + ". Лог: " +
                                 log.string() + ". Из журнала: " + log_decisive_lines(log));
    }

    // Answering requests does not prove that the GPU is used, so a GPU start must also show it in
    // the log. A CPU start has nothing to prove and is complete as soon as it answers.
    if (backend != "cpu") {
        GpuOffloadReport report = gpu_offload_report(log, 0, backend);
        // The lines may reach the log a little after the first answer, hence the repeated reads
        // with a pause between them. Each read replaces the report, and the first verified one
        // ends the loop.
        for (int reread = 0; reread < EVIDENCE_REREADS && !report.verified; ++reread) {
            OwnedServer* server = owned_server(model_key);
            // A stopped or ended server will write no more; the report at hand decides what
            // follows.
            if (server == nullptr || server->process.poll()) {
                break;
            }
            std::this_thread::sleep_for(seams::evidence_interval());
            report = gpu_offload_report(log, 0, backend);
        }
        // Applies to every strictness: a GPU start without evidence is stopped and refused, and
        // does not go on quietly on the processor. The message carries the reason and the end of
        // the log, limited to 28 lines and 4500 bytes.
        if (!report.verified) {
            stop_model(model_key);
            throw core::RuntimeError("Сервер запустился, но GPU не подтверждён. " + report.reason +
                                     " Журнал: " + log.string() +
                                     ". Последние строки подробного журнала сервера модели: " +
                                     log_tail(log, {.max_lines = 28, .max_bytes = 4500}));
        }
        // Evidence written by a server that then died is no running server.
        if (OwnedServer* server = owned_server(model_key)) {
            if (const std::optional<int> code = server->process.poll()) {
                ended(model_key, backend_upper, *code, log);
            }
        }
        _status(progress, "Подтверждено CUDA/Vulkan ускорение: " + report.reason);
    }
    _status(progress,
            "ИИ " + core::ascii_upper(model_key) + " запущен · " + backend_upper + " · локально");
    return entry->alias;
}

} // namespace model_host
