// The reading side of the archive layer: every XML member of a .drp archive through the
// carrier scan, gathered into one DrpScanDocument.
#include "drp_edits/drp_edits.hpp"
#include "drp_edits/zip_reader.hpp"

#include "member_check.hpp"

#include "core/errors.hpp"
#include "core/work_budget.hpp"
#include "span_xml/span_xml.hpp"

#include <cstddef>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <system_error>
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

// One XML member: its records, or the reason why it was not scanned.
void scan_member(ZipReader& reader, std::size_t index, const std::string& name, Gathered& gathered,
                 std::map<std::string, detail::CarrierRanges>* ranges,
                 const InspectOptions& options) {
    std::optional<std::string> reason;
    carrier_scan::XmlScan scan;
    try {
        const std::string xml = reader.read(index, MAX_XML_BYTES);
        core::charge_work(xml.size());
        // One parse serves the carriers and whoever else reads the member's tree.
        const span_xml::SpannedXml parsed = span_xml::parse_with_spans(xml);
        if (options.on_member) {
            options.on_member(name, parsed.tree);
        }
        scan = carrier_scan::scan_xml(parsed, name);
    } catch (const core::ParseError& failure) {
        reason = failure.kind_and_message();
    } catch (const core::BadZipFile& failure) {
        reason = failure.kind_and_message();
    } catch (const core::RuntimeError& failure) {
        reason = failure.kind_and_message();
    } catch (const core::OSError& failure) {
        reason = failure.kind_and_message();
    } catch (const core::ValueError& failure) {
        reason = failure.kind_and_message();
    } catch (const core::EOFError& failure) {
        reason = failure.kind_and_message();
    }
    if (reason) {
        gathered.read_errors.push_back(read_error(name, *reason));
        return;
    }
    gathered.scanned_files.push_back(name);
    if (ranges != nullptr) {
        detail::CarrierRanges& kept = (*ranges)[name];
        for (const auto& [index_of_carrier, carrier] : scan.carriers) {
            kept[index_of_carrier] = {carrier.content_start, carrier.content_end};
        }
    }
    for (auto& title : scan.titles) {
        gathered.titles.push_back(std::move(title));
    }
    for (auto& record : scan.unsupported) {
        gathered.unsupported.push_back(std::move(record));
    }
}

Gathered scan_archive(const std::filesystem::path& path,
                      std::map<std::string, detail::CarrierRanges>* ranges,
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
    for (std::size_t index = 0; index < names.size(); ++index) {
        const std::string& name = names[index];
        if (!ends_with_xml(name)) {
            continue;
        }
        // Listed before the size test: a sequence that is too large is still named here.
        if (name.rfind(SEQUENCE_PREFIX, 0) == 0) {
            gathered.sequence_files.push_back(name);
        }
        if (reader->entries()[index].uncompressed_size > MAX_XML_BYTES) {
            gathered.read_errors.push_back(
                read_error(name, "XML превышает лимит " + std::to_string(MAX_XML_BYTES) + " байт"));
            continue;
        }
        scan_member(*reader, index, name, gathered, ranges, options);
    }
    return gathered;
}

core::Json scan_document(const std::filesystem::path& path,
                         std::map<std::string, detail::CarrierRanges>* ranges,
                         const InspectOptions& options = {}) {
    Gathered gathered = scan_archive(path, ranges, options);
    // The digest is taken after the archive is closed and outside the archive rule: a
    // file that vanished since raises its own error.
    const std::string digest = sha256(path);
    core::Json document = core::Json::object();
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

core::Json detail::inspect_drp_keeping_ranges(const std::filesystem::path& path,
                                              std::map<std::string, CarrierRanges>& ranges) {
    return scan_document(path, &ranges);
}

carrier_scan::XmlPatch patch_seq_xml(std::string_view xml, const core::Json& edits,
                                     const core::Json& originals) {
    if (!edits.is_object() || !originals.is_object()) {
        throw core::TypeError("patch_seq_xml: edits and originals must be maps of texts");
    }
    return carrier_scan::patch_xml(xml, edits, originals);
}

} // namespace drp_edits
