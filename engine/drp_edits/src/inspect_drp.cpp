// The reading side of the archive layer: every XML member of a .drp archive through the
// carrier scan, gathered into one DrpScanDocument.
#include "drp_edits/drp_edits.hpp"
#include "drp_edits/zip_reader.hpp"

#include "member_check.hpp"

#include "core/errors.hpp"
#include "core/work_budget.hpp"
#include "span_xml/span_xml.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace drp_edits {

namespace {

bool ends_with_xml(const std::string& name) {
    if (name.size() < 4) {
        return false;
    }
    std::string tail = name.substr(name.size() - 4);
    for (char& c : tail) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return tail == ".xml";
}

// The member names as text, in archive order; refuses an archive in which a name occurs
// more than once.
std::vector<std::string> member_names(const ZipReader& reader) {
    std::vector<std::string> names;
    names.reserve(reader.entries().size());
    std::map<std::string, std::size_t> counts;
    std::vector<std::string> duplicates;
    for (const ZipEntry& entry : reader.entries()) {
        names.push_back(entry.name_text());
        if (++counts[names.back()] == 2) {
            duplicates.push_back(names.back());
        }
    }
    if (!duplicates.empty()) {
        std::string listed;
        for (std::size_t i = 0; i < duplicates.size() && i < 5; ++i) {
            listed += (i == 0 ? "" : ", ") + duplicates[i];
        }
        throw core::ValueError("Duplicate ZIP members / повторяющиеся файлы в DRP: " + listed);
    }
    return names;
}

[[noreturn]] void throw_unusable_archive(const std::filesystem::path& path,
                                         const core::Error& failure) {
    core::ValueError wrapped("Экспорт Resolve не удалось открыть как DRP/ZIP: " +
                             path.filename().string() + ". " + failure.kind_and_message());
    wrapped.set_cause(std::current_exception());
    throw wrapped;
}

struct Gathered {
    core::Json sequence_files = core::Json::array();
    core::Json scanned_files = core::Json::array();
    core::Json read_errors = core::Json::array();
    core::Json titles = core::Json::array();
    core::Json unsupported = core::Json::array();
};

core::Json read_error(const std::string& name, const std::string& reason) {
    core::Json error = core::Json::object();
    error["sequence_file"] = name;
    error["reason"] = reason;
    return error;
}

// What reading and scanning one XML member came to. Reading (with the parse) and the
// carrier scan are told apart because the caller's on_member runs between them in the
// archive's own order: a failure of the scan is the member's only when on_member passed.
// A reason is a failure of a member kind; a failure is one no member rule takes.
struct MemberOutcome {
    std::optional<std::string> read_reason;
    std::exception_ptr read_failure;
    std::optional<span_xml::ElementTree> tree; // kept for on_member
    std::optional<std::string> scan_reason;
    std::exception_ptr scan_failure;
    carrier_scan::XmlScan scan;
    std::optional<std::string> xml; // kept for the apply's patch

    bool failed() const noexcept { return read_failure || scan_failure; }
    std::exception_ptr failure() const noexcept {
        return read_failure ? read_failure : scan_failure;
    }
};

// Runs `step`; a failure of a member kind becomes `reason`, any other failure `failure`.
template <typename Step>
void guarded(std::optional<std::string>& reason, std::exception_ptr& failure, Step&& step) {
    try {
        step();
    } catch (const core::ParseError& error) {
        reason = error.kind_and_message();
    } catch (const core::BadZipFile& error) {
        reason = error.kind_and_message();
    } catch (const core::RuntimeError& error) {
        reason = error.kind_and_message();
    } catch (const core::OSError& error) {
        reason = error.kind_and_message();
    } catch (const core::ValueError& error) {
        reason = error.kind_and_message();
    } catch (const core::EOFError& error) {
        reason = error.kind_and_message();
    } catch (...) {
        failure = std::current_exception();
    }
}

// What to keep of one member besides its records.
struct Keep {
    bool tree = false;   // for the caller's on_member
    bool member = false; // its bytes and carrier contents, for the apply
};

// Reads, parses and scans one XML member.
MemberOutcome scan_member(ZipReader& reader, std::size_t index, const std::string& name,
                          Keep keep) {
    MemberOutcome outcome;
    std::optional<span_xml::SpannedXml> parsed;
    std::string xml;
    guarded(outcome.read_reason, outcome.read_failure, [&] {
        xml = reader.read(index, MAX_XML_BYTES);
        core::charge_work(xml.size());
        // One parse serves the carriers and whoever else reads the member's tree.
        parsed.emplace(span_xml::parse_with_spans(xml));
    });
    if (!parsed) {
        return outcome;
    }
    // The document keeps no payloads: the carriers' contents stay only for a kept member.
    const carrier_scan::ScanXmlOptions options{.carrier_contents = keep.member};
    guarded(outcome.scan_reason, outcome.scan_failure,
            [&] { outcome.scan = carrier_scan::scan_xml(*parsed, name, options); });
    if (keep.tree) {
        outcome.tree.emplace(std::move(parsed->tree));
    }
    if (keep.member) {
        outcome.xml = std::move(xml);
    }
    return outcome;
}

// Adds one member's outcome to the document, in archive order; calls on_member first.
// Raises a failure that no member rule takes.
void merge_member(const std::string& name, MemberOutcome& outcome, Gathered& gathered,
                  detail::ApplyScan* apply, const InspectOptions& options) {
    if (outcome.read_failure) {
        std::rethrow_exception(outcome.read_failure);
    }
    std::optional<std::string> reason = outcome.read_reason;
    if (!reason && outcome.tree && options.on_member) {
        std::exception_ptr failure;
        guarded(reason, failure, [&] { options.on_member(name, *outcome.tree); });
        if (failure) {
            std::rethrow_exception(failure);
        }
    }
    outcome.tree.reset();
    if (!reason && outcome.scan_failure) {
        std::rethrow_exception(outcome.scan_failure);
    }
    if (!reason) {
        reason = outcome.scan_reason;
    }
    if (reason) {
        gathered.read_errors.push_back(read_error(name, *reason));
        return;
    }
    gathered.scanned_files.push_back(name);
    carrier_scan::XmlScan& scan = outcome.scan;
    if (apply != nullptr) {
        detail::CarrierRanges& kept = apply->ranges[name];
        for (const auto& [index_of_carrier, carrier] : scan.carriers) {
            kept[index_of_carrier] = {carrier.content_start, carrier.content_end};
        }
        if (outcome.xml) {
            // The patch reads the scan's own records; the document takes copies.
            detail::KeptMember& member = apply->kept[name];
            member.xml = std::move(*outcome.xml);
            member.scan.titles = scan.titles;
            member.scan.unsupported = scan.unsupported;
            member.scan.carriers = std::move(scan.carriers);
        }
    }
    for (auto& title : scan.titles) {
        gathered.titles.push_back(std::move(title));
    }
    for (auto& record : scan.unsupported) {
        gathered.unsupported.push_back(std::move(record));
    }
}

bool is_work_limit(const std::exception_ptr& failure) {
    if (!failure) {
        return false;
    }
    try {
        std::rethrow_exception(failure);
    } catch (const core::WorkLimitError&) {
        return true;
    } catch (...) {
        return false;
    }
}

// The XML members to read, in archive order: their index, name and what to keep.
struct MemberTask {
    std::size_t index;
    const std::string* name;
    Keep keep;
};

// Scans the members on a bounded pool of threads, each with its own reader of the same
// open file and the archive's one work budget, and merges their outcomes in archive order
// on the calling thread: the document is the same, byte for byte, as from one thread.
// Workers take members in order and run at most a window ahead of the merge, and start a
// member only while the declared sizes of the members in hand stay below a bound (a
// larger member runs alone), so memory stays that of a few members.
class ParallelScan {
public:
    ParallelScan(const ZipReader& reader, const std::vector<MemberTask>& tasks,
                 core::WorkBudget& budget, std::size_t threads)
        : m_reader(reader), m_tasks(tasks), m_budget(budget), m_outcomes(tasks.size()),
          m_done(tasks.size(), false), m_window(2 * threads) {
        m_workers.reserve(threads);
        for (std::size_t i = 0; i < threads; ++i) {
            m_workers.emplace_back([this] { work(); });
        }
    }
    ParallelScan(const ParallelScan&) = delete;
    ParallelScan& operator=(const ParallelScan&) = delete;
    ~ParallelScan() { stop(); }

    // Stops the workers (they finish the member in hand) and joins them; returns the
    // budget refusal that a member not handed over met, if one did.
    std::exception_ptr stop() {
        {
            const std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_changed.notify_all();
        for (std::thread& worker : m_workers) {
            if (worker.joinable()) {
                worker.join();
            }
        }
        for (const MemberOutcome& outcome : m_outcomes) {
            if (is_work_limit(outcome.failure())) {
                return outcome.failure();
            }
        }
        return nullptr;
    }

    // Waits for the outcome of task `position` and hands it over.
    MemberOutcome take(std::size_t position) {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_done[position]; });
        MemberOutcome outcome = std::move(m_outcomes[position]);
        m_in_hand -= declared(position);
        m_merged = position + 1;
        lock.unlock();
        m_changed.notify_all();
        return outcome;
    }

private:
    std::uint64_t declared(std::size_t position) const {
        return m_reader.entries()[m_tasks[position].index].uncompressed_size;
    }

    void work() {
        const core::ScopedWorkBudget scoped(m_budget);
        std::optional<ZipReader> reader;
        while (true) {
            std::size_t position = 0;
            {
                std::unique_lock lock(m_mutex);
                m_changed.wait(lock, [&] {
                    if (m_stop || m_next == m_tasks.size()) {
                        return true;
                    }
                    const std::uint64_t size = declared(m_next);
                    return m_next < m_merged + m_window &&
                           (m_in_hand == 0 || m_in_hand + size <= IN_HAND_BYTES);
                });
                if (m_stop || m_next == m_tasks.size()) {
                    return;
                }
                position = m_next++;
                m_in_hand += declared(position);
            }
            MemberOutcome outcome;
            if (!reader) {
                guarded(outcome.read_reason, outcome.read_failure,
                        [&] { reader.emplace(m_reader.reopen()); });
            }
            if (reader) {
                outcome = scan_member(*reader, m_tasks[position].index, *m_tasks[position].name,
                                      m_tasks[position].keep);
            }
            {
                const std::lock_guard lock(m_mutex);
                m_outcomes[position] = std::move(outcome);
                m_done[position] = true;
                // Once a member failed past every rule the scan ends with it (or before
                // it): nothing later needs reading.
                if (m_outcomes[position].failed()) {
                    m_next = m_tasks.size();
                }
            }
            m_changed.notify_all();
        }
    }

    // Declared bytes of the members in hand (being read, or read and not yet merged)
    // above which no further member starts.
    static constexpr std::uint64_t IN_HAND_BYTES = 256ull << 20;

    const ZipReader& m_reader;
    const std::vector<MemberTask>& m_tasks;
    core::WorkBudget& m_budget;
    std::vector<MemberOutcome> m_outcomes;
    std::vector<bool> m_done;
    const std::size_t m_window;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::size_t m_next = 0;
    std::size_t m_merged = 0;
    std::uint64_t m_in_hand = 0;
    bool m_stop = false;
    std::vector<std::thread> m_workers;
};

std::size_t scan_threads(std::size_t requested, std::size_t members) {
    std::size_t threads = requested;
    if (threads == 0) {
        const unsigned hardware = std::thread::hardware_concurrency();
        threads = std::min<std::size_t>(hardware == 0 ? 1 : hardware, MAX_SCAN_THREADS);
    }
    return std::max<std::size_t>(1, std::min(threads, members));
}

Gathered scan_archive(const std::filesystem::path& path, detail::ApplyScan* apply,
                      const InspectOptions& options) {
    std::error_code size_error;
    const std::uintmax_t size = std::filesystem::file_size(path, size_error);
    const std::uint64_t limit = scan_work_limit(size_error ? 0 : size);
    core::WorkBudget budget(
        limit, "Проект слишком велик для проверки: его распакованные данные превышают допустимый "
               "объём.");
    const core::ScopedWorkBudget scoped(budget);
    Gathered gathered;
    std::optional<ZipReader> reader;
    std::vector<std::string> names;
    try {
        reader.emplace(path);
        names = member_names(*reader);
    } catch (const core::BadZipFile& failure) {
        throw_unusable_archive(path, failure);
    } catch (const core::OSError& failure) {
        throw_unusable_archive(path, failure);
    } catch (const core::EOFError& failure) {
        throw_unusable_archive(path, failure);
    } catch (const core::ValueError& failure) {
        throw_unusable_archive(path, failure);
    }
    // Members are listed, and too large ones refused, in archive order; the others are
    // read and merged in that order after.
    struct Slot {
        std::size_t index;
        std::optional<std::size_t> task;
    };
    std::vector<Slot> slots;
    std::vector<MemberTask> tasks;
    std::uint64_t kept_bytes = 0;
    for (std::size_t index = 0; index < names.size(); ++index) {
        const std::string& name = names[index];
        if (!ends_with_xml(name)) {
            continue;
        }
        std::optional<std::size_t> task;
        const std::uint64_t declared = reader->entries()[index].uncompressed_size;
        if (declared <= MAX_XML_BYTES) {
            Keep keep{static_cast<bool>(options.on_member), false};
            if (apply != nullptr && apply->wanted.contains(name) &&
                kept_bytes + declared <= apply->kept_bytes) {
                keep.member = true;
                kept_bytes += declared;
            }
            task = tasks.size();
            tasks.push_back({index, &name, keep});
        }
        slots.push_back({index, task});
    }
    const std::size_t threads =
        scan_threads(apply != nullptr ? apply->threads : options.threads, tasks.size());
    std::optional<ParallelScan> pool;
    if (threads > 1) {
        pool.emplace(*reader, tasks, budget, threads);
    }
    // A budget refusal means the archive decodes to more than its budget in all, whichever
    // member's charge crossed it first; it is the scan's outcome also when a member before
    // that one failed past every rule on its own.
    std::exception_ptr first_failure;
    for (const Slot& slot : slots) {
        const std::string& name = names[slot.index];
        // Listed before the size test: a sequence that is too large is still named here.
        if (name.rfind(SEQUENCE_PREFIX, 0) == 0) {
            gathered.sequence_files.push_back(name);
        }
        if (!slot.task) {
            gathered.read_errors.push_back(
                read_error(name, "XML превышает лимит " + std::to_string(MAX_XML_BYTES) + " байт"));
            continue;
        }
        MemberOutcome outcome =
            pool ? pool->take(*slot.task)
                 : scan_member(*reader, slot.index, name, tasks[*slot.task].keep);
        try {
            merge_member(name, outcome, gathered, apply, options);
        } catch (const core::WorkLimitError&) {
            throw;
        } catch (...) {
            first_failure = std::current_exception();
            break;
        }
    }
    if (first_failure) {
        if (pool) {
            if (const std::exception_ptr refusal = pool->stop()) {
                std::rethrow_exception(refusal);
            }
        }
        std::rethrow_exception(first_failure);
    }
    return gathered;
}

core::Json scan_document(const std::filesystem::path& path, detail::ApplyScan* apply,
                         const InspectOptions& options = {}) {
    Gathered gathered = scan_archive(path, apply, options);
    // The digest is taken after the archive is closed and outside the archive rule: a
    // file that vanished since raises its own error.
    const std::string digest = sha256(path);
    core::Json document = core::object_with_room(9);
    document["format"] = DRP_SCAN_FORMAT;
    document["parser_version"] = DRP_PARSER_VERSION;
    document["source_project"] = path.filename().string();
    document["source_sha256"] = digest;
    document["sequence_files"] = std::move(gathered.sequence_files);
    document["scanned_files"] = std::move(gathered.scanned_files);
    document["read_errors"] = std::move(gathered.read_errors);
    document["titles"] = std::move(gathered.titles);
    document["unsupported"] = std::move(gathered.unsupported);
    return document;
}

} // namespace

core::Json inspect_drp(const std::filesystem::path& path) {
    return scan_document(path, nullptr);
}

core::Json inspect_drp(const std::filesystem::path& path, const InspectOptions& options) {
    return scan_document(path, nullptr, options);
}

std::uint64_t scan_work_limit(std::uint64_t archive_bytes) noexcept {
    const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t scaled =
        archive_bytes > most / SCAN_WORK_PER_BYTE ? most : archive_bytes * SCAN_WORK_PER_BYTE;
    return scaled > most - SCAN_WORK_BASE ? most : SCAN_WORK_BASE + scaled;
}

core::Json detail::inspect_drp_for_apply(const std::filesystem::path& path, ApplyScan& request) {
    return scan_document(path, &request);
}

carrier_scan::XmlPatch patch_seq_xml(std::string_view xml, const core::Json& edits,
                                     const core::Json& originals) {
    if (!edits.is_object() || !originals.is_object()) {
        throw core::TypeError("patch_seq_xml: edits and originals must be maps of texts");
    }
    return carrier_scan::patch_xml(xml, edits, originals);
}

} // namespace drp_edits
