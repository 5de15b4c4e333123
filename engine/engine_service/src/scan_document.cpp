#include "engine_service/scan_document.hpp"

#include <atomic>
#include <utility>

namespace engine_service {

namespace {

std::uint64_t next_version() noexcept {
    static std::atomic<std::uint64_t> last{0};
    return ++last;
}

} // namespace

ScanDocument::ScanDocument() noexcept : m_version(next_version()) {}

ScanDocument::ScanDocument(core::Json document) noexcept
    : m_document(std::move(document)), m_version(next_version()) {}

ScanDocument::ScanDocument(const ScanDocument& other)
    : m_document(other.m_document), m_version(next_version()) {}

ScanDocument::ScanDocument(ScanDocument&& other) noexcept
    : m_document(std::move(other.m_document)), m_version(next_version()) {
    other.m_version = next_version();
}

ScanDocument& ScanDocument::operator=(const ScanDocument& other) {
    if (this != &other) {
        m_document = other.m_document;
        m_version = next_version();
    }
    return *this;
}

ScanDocument& ScanDocument::operator=(ScanDocument&& other) noexcept {
    if (this != &other) {
        m_document = std::move(other.m_document);
        m_version = next_version();
        other.m_version = next_version();
    }
    return *this;
}

ScanDocument::~ScanDocument() = default;

ScanDocument& ScanDocument::operator=(core::Json document) noexcept {
    m_document = std::move(document);
    m_version = next_version();
    return *this;
}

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

} // namespace engine_service
