// ScanDocument: the session's scan, the scan module's document, which nothing edits once
// it is stored. It is read like a core::Json and replaced whole; every replacement gives it
// a version that no document had before, so whatever was taken from one scan knows whether
// the scan is still that one without reading it again.
#pragma once

#include "core/json.hpp"

#include <cstdint>
#include <string_view>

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
    core::Json::const_iterator find(std::string_view key) const;
    bool contains(std::string_view key) const;
    core::Json::const_iterator begin() const { return m_document.cbegin(); }
    core::Json::const_iterator end() const { return m_document.cend(); }
    bool is_object() const noexcept { return m_document.is_object(); }
    bool is_null() const noexcept { return m_document.is_null(); }
    bool empty() const noexcept { return m_document.empty(); }
    std::size_t size() const noexcept { return m_document.size(); }

private:
    core::Json m_document;
    std::uint64_t m_version;
};

} // namespace engine_service
