// The request loop: a reader thread that reads, parses and queues request lines (and
// acts on cancel and shutdown at once), and the main loop that answers them in order.
//
// Sections: the stop pipe, validated_body, the queue, run.
#include "engine_service/engine_service.hpp"
#include "line_source.hpp"

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/py.hpp"
#include "core/utf8.hpp"
#include "model_host/model_host.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fcntl.h>
#include <iostream>
#include <mutex>
#include <new>
#include <pthread.h>
#include <thread>
#include <unistd.h>
#include <variant>

namespace engine_service {

// ---- the stop pipe: signal_stop() writes one byte, the reader sees the end of input.

namespace {

std::atomic<int> g_stop_write_fd{-1};

} // namespace

void signal_stop() noexcept {
    const int fd = g_stop_write_fd.load();
    if (fd >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t ignored = ::write(fd, &byte, 1);
    }
}

// ---- validated_body

const core::Json& validated_body(const core::Json& request) {
    static const std::string refusal = "Некорректная команда клиента.";
    const auto id = request.find("id");
    if (id == request.end() || !id->is_string()) {
        throw core::ValueError(refusal);
    }
    const auto& id_text = id->get_ref<const std::string&>();
    if (id_text.empty() || core::code_point_count(id_text) > 80) {
        throw core::ValueError(refusal);
    }
    const auto action = request.find("action");
    if (action == request.end() || !action->is_string() ||
        !is_command(action->get_ref<const std::string&>())) {
        throw core::ValueError(refusal);
    }
    const auto params = request.find("params");
    if (params == request.end() || !params->is_object()) {
        throw core::ValueError(refusal);
    }
    if (request.size() != 3) {
        throw core::ValueError(refusal);
    }
    return request;
}

namespace {

// ---- the queue of read-ahead requests

struct Item {
    core::Json request;
    bool control = false;
    std::string error;
    // "id" and "action" integer literals beyond 64 bits, echoed as received.
    std::optional<std::string> id_literal;
    std::optional<std::string> action_literal;
};
struct EndMarker {};
using QueueEntry = std::variant<Item, EndMarker>;

class PendingQueue {
public:
    static constexpr std::size_t CAPACITY = 32;

    void put(QueueEntry entry) {
        std::unique_lock lock(m_mutex);
        m_not_full.wait(lock, [&] { return m_entries.size() < CAPACITY; });
        m_entries.push_back(std::move(entry));
        m_not_empty.notify_one();
    }

    QueueEntry take() {
        std::unique_lock lock(m_mutex);
        m_not_empty.wait(lock, [&] { return !m_entries.empty(); });
        QueueEntry entry = std::move(m_entries.front());
        m_entries.pop_front();
        m_not_full.notify_one();
        return entry;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_not_empty;
    std::condition_variable m_not_full;
    std::deque<QueueEntry> m_entries;
};

// Everything the two threads share. Owned through shared_ptr so a reader thread still
// blocked in a read when run() returns never touches freed state.
struct Shared {
    core::UniqueFd sink;
    core::UniqueFd stop_read;
    core::UniqueFd stop_write;
    int input_fd = 0;
    std::mutex output_lock;
    PendingQueue pending;
    std::shared_ptr<CancelEvent> cancelled = std::make_shared<CancelEvent>();
    std::atomic<bool> shutting_down{false};

    void send(const core::Json& value) { send_line(core::dump_protocol(value) + "\n"); }

    void send_line(const std::string& line) {
        std::lock_guard lock(output_lock);
        core::write_all(sink.get(), line);
    }

    // One line made of three pieces, written under the lock as one.
    void send_around(std::string_view before, std::string_view text, std::string_view after) {
        std::lock_guard lock(output_lock);
        core::write_all(sink.get(), before);
        core::write_all(sink.get(), text);
        core::write_all(sink.get(), after);
    }
};

bool is_control_action(const core::Json& action) {
    return action.is_string() && (action == "cancel" || action == "shutdown");
}

// The text of any failure that reaches the loop: a memory failure is a sentence, not the
// library's name for it.
std::string failure_text(const std::exception& failure) {
    if (dynamic_cast<const std::bad_alloc*>(&failure) != nullptr) {
        return "Недостаточно памяти для этой операции.";
    }
    return failure.what();
}

// The kind name of any failure that reaches the loop.
std::string kind_name(const std::exception& failure) {
    if (const auto* error = dynamic_cast<const core::Error*>(&failure)) {
        return error->kind();
    }
    if (dynamic_cast<const std::bad_alloc*>(&failure) != nullptr) {
        return "MemoryError";
    }
    return "InternalError";
}

// The action as the log line shows it: a known name as it is, an absent one "None",
// anything else quoted with escapes and cut, so a request cannot forge log lines.
std::string logged_action(const core::Json& action) {
    if (action.is_string() && is_command(action.get_ref<const std::string&>())) {
        return action.get<std::string>();
    }
    if (action.is_null()) {
        return "None";
    }
    std::string text = core::py_repr(action);
    constexpr std::size_t limit = 64;
    if (core::code_point_count(text) > limit) {
        text = core::utf8_prefix(text, limit) + "…";
    }
    return text;
}

void reader(const std::shared_ptr<Shared>& shared) {
    try {
        LineSource source(shared->input_fd, shared->stop_read.get());
        for (;;) {
            core::LargeIntegers large_integers;
            std::optional<core::Json> request = _load_line(source, &large_integers);
            if (!request) {
                shared->shutting_down = true;
                shared->cancelled->set();
                shared->pending.put(EndMarker{});
                return;
            }
            Item item;
            const auto action = request->find("action");
            if (action != request->end() && is_control_action(*action)) {
                try {
                    validated_body(*request);
                    shared->cancelled->set();
                    item.control = true;
                } catch (const core::ValueError& refused) {
                    item.error = refused.what();
                }
            }
            for (auto& [key, literal] : large_integers) {
                if (key == "id") {
                    item.id_literal = std::move(literal);
                } else if (key == "action") {
                    item.action_literal = std::move(literal);
                }
            }
            item.request = std::move(*request);
            shared->pending.put(std::move(item));
        }
    } catch (const std::exception& failure) {
        try {
            core::Json fatal = core::Json::object();
            fatal["type"] = "fatal";
            // A parser's text may quote the refused bytes; keep the line valid UTF-8.
            fatal["error"] = core::utf8_replace_invalid(failure_text(failure));
            shared->send(fatal);
        } catch (const std::exception&) {
            // The client is gone; the stop below still happens.
        }
        shared->cancelled->set();
        shared->shutting_down = true;
        shared->pending.put(EndMarker{});
    }
}

// The keys of an ActionResult before and after its Snapshot.
struct Answer {
    core::Json head = core::object_with_room(2);
    core::Json tail = core::Json::object();
};

Answer success_answer(std::string message, core::Json extras = core::Json::object()) {
    Answer answer;
    answer.head["ok"] = true;
    answer.tail = core::object_with_room(1 + extras.size());
    answer.tail["message"] = std::move(message);
    for (auto& [key, value] : extras.items()) {
        answer.tail[key] = std::move(value);
    }
    return answer;
}

Answer failure_answer(BackendSession& session, const core::Json& action,
                      const std::exception& failure) {
    session._log(logged_action(action), kind_name(failure));
    session.status =
        session.failure_status ? std::move(*session.failure_status) : failure_text(failure);
    session.failure_status.reset();
    Answer answer;
    answer.head["ok"] = false;
    answer.head["error"] = failure_text(failure);
    return answer;
}

// Calls stop_owned_ai when the loop is left, by return or by a failure.
struct StopOwnedServers {
    ~StopOwnedServers() {
        try {
            model_host::stop_owned_ai();
        } catch (const std::exception& failure) {
            std::fprintf(stderr, "stop_owned_ai: %s\n", failure.what());
        }
    }
};

void main_loop(const std::shared_ptr<Shared>& shared, BackendSession& session,
               const RunOptions& options) {
    // The result line's buffer lives across requests: a Snapshot is megabytes on a large
    // project, and fresh pages for each answer cost more than writing it.
    std::string line;
    for (;;) {
        QueueEntry entry = shared->pending.take();
        if (std::holds_alternative<EndMarker>(entry)) {
            return;
        }
        Item& item = std::get<Item>(entry);
        const core::Json& request = item.request;
        const core::Json id = request.contains("id") ? request["id"] : core::Json(nullptr);
        const core::Json action =
            request.contains("action") ? request["action"] : core::Json(nullptr);
        bool completed = false;
        // The result as its keys around the Snapshot, or whole as a test host made it.
        Answer answer;
        std::optional<core::Json> whole;
        try {
            if (!item.error.empty()) {
                throw core::ValueError(item.error);
            }
            validated_body(request);
            const std::string name = action.get<std::string>();
            if (!is_control_action(action) && !shared->shutting_down) {
                shared->cancelled->clear();
            }
            if (item.control && is_control_action(action)) {
                if (name == "shutdown") {
                    model_host::stop_owned_ai();
                }
                answer =
                    success_answer(name == "cancel" ? "Операция отменена." : "Движок остановлен.");
            } else {
                if (options.dispatch_override) {
                    whole = options.dispatch_override(session, name, request["params"]);
                }
                if (!whole) {
                    core::Json extras = session.perform(name, request["params"]);
                    answer = success_answer(session.status, std::move(extras));
                }
            }
            completed = true;
        } catch (const std::exception& failure) {
            whole.reset();
            answer = failure_answer(session, action, failure);
        }
        // Whatever the action printed leaves before its result line.
        std::fflush(stdout);
        std::cout.flush();
        // The ResultMessage in its compact form, written piece by piece so that an integer
        // literal too large for a number is echoed exactly as it came.
        line.assign("{\"type\":\"result\",\"id\":");
        const auto echo = [&line](const core::Json& value,
                                  const std::optional<std::string>& literal) {
            if (literal) {
                line += *literal;
            } else {
                core::append_protocol(line, value);
            }
        };
        echo(id, item.id_literal);
        line += ",\"action\":";
        echo(action, item.action_literal);
        line += ",\"result\":";
        if (whole) {
            core::append_protocol(line, *whole);
        } else {
            // The Snapshot is written from the session's kept rows, straight into the line.
            session.append_answer(line, answer.head, answer.tail);
        }
        line += "}\n";
        shared->send_line(line);
        if ((completed && action == "shutdown") || shared->shutting_down) {
            return;
        }
    }
}

} // namespace

int run(const RunOptions& options) {
    auto shared = std::make_shared<Shared>();
    shared->input_fd = options.input_fd;
    // Protocol lines go to a private duplicate of the output; the ordinary standard
    // output then points at standard error, so nothing printed reaches the protocol.
    std::fflush(stdout);
    shared->sink.reset(::fcntl(options.output_fd, F_DUPFD_CLOEXEC, 3));
    if (!shared->sink) {
        core::throw_os_error(errno);
    }
    if (options.output_fd == STDOUT_FILENO && ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        core::throw_os_error(errno);
    }
    int stop_pipe[2];
    if (::pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        core::throw_os_error(errno);
    }
    shared->stop_read.reset(stop_pipe[0]);
    shared->stop_write.reset(stop_pipe[1]);
    g_stop_write_fd = shared->stop_write.get();

    BackendSessionOptions session_options;
    session_options.emit = [weak = std::weak_ptr<Shared>(shared)](const core::Json& event) {
        if (auto owner = weak.lock()) {
            // The EventMessage written around the event as it is: a SnapshotEvent holds the
            // whole Snapshot, which a message holding a copy of it would copy again.
            std::string line = "{\"type\":\"event\",\"event\":";
            core::append_protocol(line, event);
            line += "}\n";
            owner->send_line(line);
        }
    };
    session_options.emit_text = [weak = std::weak_ptr<Shared>(shared)](std::string_view event) {
        if (auto owner = weak.lock()) {
            owner->send_around("{\"type\":\"event\",\"event\":", event, "}\n");
        }
    };
    session_options.cancel_event = shared->cancelled;
    BackendSession session(std::move(session_options));

    StopOwnedServers stop_servers;
    std::thread reader_thread(reader, shared);
    // The OS keeps 15 characters of a thread name.
    ::pthread_setname_np(reader_thread.native_handle(), "native-pipe-rea");
    reader_thread.detach();

    core::Json ready = core::Json::object();
    ready["type"] = "ready";
    ready["protocol"] = 1;
    shared->send(ready);

    main_loop(shared, session, options);
    g_stop_write_fd = -1;
    return 0;
}

} // namespace engine_service
