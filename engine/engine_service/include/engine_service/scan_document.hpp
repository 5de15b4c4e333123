// ScanDocument: the session's scan, the scan module's document, which nothing edits once
// it is stored. It is read like a core::Json and replaced whole; every replacement gives it
// a version that no document had before, so whatever was taken from one scan knows whether
// the scan is still that one without reading it again. Its entries are found by title id
// through an index made once for each document.
#pragma once

#include "core/json.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace engine_service {

class ScanDocument {
public:
    // No scan (null).
    ScanDocument() noexcept;
    explicit ScanDocument(core::Json document) noexcept;
    ScanDocument(const ScanDocument& other);
    ScanDocument(ScanDocument&& other) noexcept;
    ScanDocument& operator=(const ScanDocument& other);
    ScanDocument& operator=(ScanDocument&& other) noexcept;
    ~ScanDocument();

    // Replaces the document whole, with a new version.
    ScanDocument& operator=(core::Json document) noexcept;

    // The document, for reading.
    const core::Json& json() const noexcept { return m_document; }
    operator const core::Json&() const noexcept { return m_document; }
    // Differs from the version of every other document this process stored.
    std::uint64_t version() const noexcept { return m_version; }

    // Reading as core::Json reads; a missing key reads as null and is not added.
    const core::Json& operator[](std::string_view key) const noexcept;
    // No begin() or end(): the JSON library would take anything with them for a list and
    // copy a document into a new value as the list of its members. Iterate json().
    core::Json::const_iterator find(std::string_view key) const;
    bool contains(std::string_view key) const;
    bool is_object() const noexcept { return m_document.is_object(); }
    bool is_null() const noexcept { return m_document.is_null(); }
    bool empty() const noexcept { return m_document.empty(); }
    std::size_t size() const noexcept { return m_document.size(); }

    // Places in the document's `entries` list of the entries that are records with an
    // `id`, by that id as text (the title id): the first place of `title_id`, the next
    // place of the same title after `place`, and the title id at `place` ("" for an entry
    // without one). NO_PLACE when there is none. The index is made at the first call for
    // each document, on the calling thread.
    static constexpr std::size_t NO_PLACE = static_cast<std::size_t>(-1);
    std::size_t first_place(std::string_view title_id) const;
    std::size_t next_place(std::size_t place) const;
    std::string_view title_at(std::size_t place) const;
    // Whether some title id belongs to more than one entry.
    bool repeats_titles() const;

private:
    struct TitleIndex {
        std::string ids;                                        // every title id, in entry order
        std::vector<std::pair<std::size_t, std::size_t>> at;    // each id in `ids`, NO_PLACE: none
        std::vector<std::pair<std::size_t, std::size_t>> table; // (hash, first place)
        std::vector<std::size_t> next;
        bool repeats = false;
    };
    const TitleIndex& titles() const;

    core::Json m_document;
    std::uint64_t m_version;
    mutable std::unique_ptr<TitleIndex> m_titles;
};

} // namespace engine_service
