/*
 * Holds one JSON scan document together with a version number and an index of its titles that is
 * built on first use. Each constructor and assignment here draws a fresh version from one
 * process-wide counter, and an assignment also drops the index, so neither can outlive the content
 * it describes. titles() builds the index, and first_place, next_place, title_at and
 * repeats_titles read from it. A replaced array or object is queued for a background thread, which
 * frees it while the request goes on.
 */
#include "engine_service/scan_document.hpp"

#include "core/py.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace engine_service {

namespace {

// The first number given is 1. The increment is atomic, so documents made on different threads at
// once still get different versions.
std::uint64_t next_version() noexcept {
    static std::atomic<std::uint64_t> last{0};
    return ++last;
}

// Frees replaced documents on a thread of its own: a large scan is hundreds of thousands of
// values, whose release would hold up the request that replaced it. The thread starts with
// the first document and ends, the documents left freed, when the process ends.
class Releaser {
public:
    Releaser() = default;
    Releaser(const Releaser&) = delete;
    Releaser& operator=(const Releaser&) = delete;
    ~Releaser() {
        {
            // Set under the mutex so that the worker cannot miss the change between testing its
            // condition and going to sleep.
            const std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_waiting_changed.notify_one();
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }

    // Takes the document to free; frees it here when no thread can be had.
    void take(core::Json document) noexcept {
        try {
            const std::lock_guard lock(m_mutex);
            if (!m_thread.joinable()) {
                // The new thread blocks on m_mutex until this scope ends, so it finds the document
                // already queued.
                m_thread = std::thread([this] { serve(); });
            }
            m_waiting.push_back(std::move(document));
        } catch (const std::exception&) {
            // Neither a failed thread start nor a failed push_back has moved from the parameter,
            // so it still owns the value and frees it as it goes out of scope.
            return;
        }
        m_waiting_changed.notify_one();
    }

private:
    void serve() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            // Once stopping is set the condition stays true, so the loop goes on draining the
            // queue and returns when it is empty.
            m_waiting_changed.wait(lock, [&] { return m_stopping || !m_waiting.empty(); });
            if (m_waiting.empty()) {
                return;
            }
            core::Json document = std::move(m_waiting.front());
            m_waiting.pop_front();
            // The mutex is released before the value is freed, so take() waits for a short queue
            // operation and not for the release of a whole scan.
            lock.unlock();
            document = nullptr;
            lock.lock();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_waiting_changed;
    std::deque<core::Json> m_waiting;
    bool m_stopping = false;
    std::thread m_thread;
};

// Replaces `held` by `next` and leaves the earlier value to the releaser.
void replace(core::Json& held, core::Json next) noexcept {
    static Releaser releaser;
    core::Json earlier = std::exchange(held, std::move(next));
    // A scalar is freed here as `earlier` leaves scope; arrays and objects go to the worker.
    if (earlier.is_structured()) {
        releaser.take(std::move(earlier));
    }
}

} // namespace

ScanDocument::ScanDocument() noexcept : m_version(next_version()) {}

ScanDocument::ScanDocument(core::Json document) noexcept
    : m_document(std::move(document)), m_version(next_version()) {}

// The index is not copied; the new object builds its own when it is first asked for.
ScanDocument::ScanDocument(const ScanDocument& other)
    : m_document(other.m_document), m_version(next_version()) {}

ScanDocument::ScanDocument(ScanDocument&& other) noexcept
    : m_document(std::move(other.m_document)), m_version(next_version()) {
    // The source has lost its content, so it too needs a new version and must drop an index that
    // describes entries it no longer holds.
    other.m_version = next_version();
    other.m_titles.reset();
}

ScanDocument& ScanDocument::operator=(const ScanDocument& other) {
    if (this != &other) {
        // The copy is made as the argument, before m_document is touched, so a copy that throws
        // leaves the document, version and index as they were.
        replace(m_document, other.m_document);
        m_version = next_version();
        m_titles.reset();
    }
    return *this;
}

ScanDocument& ScanDocument::operator=(ScanDocument&& other) noexcept {
    if (this != &other) {
        replace(m_document, std::move(other.m_document));
        m_version = next_version();
        m_titles.reset();
        other.m_version = next_version();
        other.m_titles.reset();
    }
    return *this;
}

ScanDocument::~ScanDocument() = default;

ScanDocument& ScanDocument::operator=(core::Json document) noexcept {
    replace(m_document, std::move(document));
    m_version = next_version();
    m_titles.reset();
    return *this;
}

// A document that is no object and a key that is absent both give the same shared null, so callers
// need no check first. A found value is a reference into the document and ends with the next
// assignment.
const core::Json& ScanDocument::operator[](std::string_view key) const noexcept {
    static const core::Json missing;
    if (!m_document.is_object()) {
        return missing;
    }
    const auto found = m_document.find(key);
    return found == m_document.end() ? missing : *found;
}

core::Json::const_iterator ScanDocument::find(std::string_view key) const {
    return m_document.find(key);
}

bool ScanDocument::contains(std::string_view key) const {
    return m_document.contains(key);
}

// Ids "a", "b", "a" give ids = "aba" and at = (0,1), (1,1), (2,1). The table then leads "a" to
// place 0 and "b" to place 1, next[0] is 2, and repeats is true.
const ScanDocument::TitleIndex& ScanDocument::titles() const {
    if (m_titles) {
        return *m_titles;
    }
    auto index = std::make_unique<TitleIndex>();
    const core::Json& entries = (*this)["entries"];
    const std::size_t count = entries.is_array() ? entries.size() : 0;
    // An entry that is no object or has no id keeps NO_PLACE here and is skipped when the table is
    // filled.
    index->at.assign(count, {NO_PLACE, 0});
    index->next.assign(count, NO_PLACE);
    // A power of two lets a mask replace the modulo, and at least half the slots stay empty, which
    // ends each probe. 100 entries give 256 slots, the first doubling of 16 that reaches 200.
    std::size_t size = 16;
    while (size < 2 * count) {
        size *= 2;
    }
    index->table.assign(size, {0, NO_PLACE});
    for (std::size_t place = 0; place < count; ++place) {
        const core::Json& entry = entries[place];
        const auto id = entry.is_object() ? entry.find("id") : entry.end();
        if (!entry.is_object() || id == entry.end()) {
            continue;
        }
        const std::size_t begin = index->ids.size();
        if (id->is_string()) {
            index->ids += id->get_ref<const std::string&>();
        } else {
            index->ids += core::py_str(*id);
        }
        // Kept as offset and length, because the buffer may move while later ids are appended.
        index->at[place] = {begin, index->ids.size() - begin};
    }
    // Filled from the last place, so each title's chain runs in entry order.
    for (std::size_t place = count; place-- > 0;) {
        const auto [begin, length] = index->at[place];
        if (begin == NO_PLACE) {
            continue;
        }
        const std::string_view title(index->ids.data() + begin, length);
        const std::size_t hash = std::hash<std::string_view>{}(title);
        for (std::size_t slot = hash & (size - 1);; slot = (slot + 1) & (size - 1)) {
            auto& [held, first] = index->table[slot];
            if (first == NO_PLACE) {
                index->table[slot] = {hash, place};
                break;
            }
            const auto [other, other_length] = index->at[first];
            if (held == hash &&
                std::string_view(index->ids.data() + other, other_length) == title) {
                // The former head goes behind this earlier place, which becomes the new head of
                // the chain.
                index->next[place] = first;
                first = place;
                index->repeats = true;
                break;
            }
        }
    }
    // Stored when complete, so an exception during the build leaves no partial index and the next
    // call starts again.
    m_titles = std::move(index);
    return *m_titles;
}

// Must hash and probe exactly as titles() does. With no entries the table still has 16 empty
// slots, so the first one ends the search.
std::size_t ScanDocument::first_place(std::string_view title_id) const {
    const TitleIndex& index = titles();
    const std::size_t mask = index.table.size() - 1;
    const std::size_t hash = std::hash<std::string_view>{}(title_id);
    for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
        const auto& [held, first] = index.table[slot];
        if (first == NO_PLACE) {
            return NO_PLACE;
        }
        if (held == hash && title_at(first) == title_id) {
            return first;
        }
    }
}

std::size_t ScanDocument::next_place(std::size_t place) const {
    const TitleIndex& index = titles();
    return place < index.next.size() ? index.next[place] : NO_PLACE;
}

// An empty result can mean a place out of range, an entry without an id, or an id that is itself
// empty. The view points into the index and ends with the next assignment.
std::string_view ScanDocument::title_at(std::size_t place) const {
    const TitleIndex& index = titles();
    if (place >= index.at.size() || index.at[place].first == NO_PLACE) {
        return {};
    }
    return {index.ids.data() + index.at[place].first, index.at[place].second};
}

bool ScanDocument::repeats_titles() const {
    return titles().repeats;
}

} // namespace engine_service
