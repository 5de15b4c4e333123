// The archive layer of drp_edits: reads a whole .drp archive into one scan document and
// writes a verified corrected copy of it under a new name, never replacing a file.
//
// Entry points:
//   inspect_drp(path, options)              DrpScanDocument of an archive
//   apply_edits(source, exported, target)   DrpApplyResult of a verified new archive
//   patch_seq_xml(xml, edits, originals)    one member patched by carrier_scan
//   parse_span_xml(xml)                     span_xml's parser, offered to callers
#pragma once

#include "drp_edits/archive.hpp"

#include "carrier_scan/carrier_scan.hpp"
#include "core/json.hpp"
#include "span_xml/span_xml.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace drp_edits {

struct InspectOptions;
struct ApplyOptions;

// Takes the path of a .drp archive; returns its DrpScanDocument (format, parser version,
// file name, SHA-256, sequence members, scanned members, ReadErrors, TitleRecords,
// UnsupportedRecords). A member that cannot be read or parsed becomes a ReadError. Raises
// core::ValueError "Экспорт Resolve не удалось открыть как DRP/ZIP: ..." when the archive as
// a whole cannot be used (not a ZIP, missing, duplicate member names), core::WorkLimitError
// when its members and payloads decode to more than scan_work_limit() allows, the OSError
// kind of a failed digest, and every failure of a kind that no member rule names,
// unchanged.
core::Json inspect_drp(const std::filesystem::path& path);
core::Json inspect_drp(const std::filesystem::path& path, const InspectOptions& options);

// The bytes a scan of an archive of `archive_bytes` may decode in all (members inflated,
// payloads hex-decoded, decompressed and inflated): generous for real projects, a few
// seconds of work for a small archive however it is built.
std::uint64_t scan_work_limit(std::uint64_t archive_bytes) noexcept;

// Takes the source archive, an edit document (a DrpScanDocument whose titles carry the
// wanted `new_text`) and the path of a new archive; writes the copy with only those texts
// changed, verifies it and publishes it without replacing anything. Returns the
// DrpApplyResult {output, modified_titles, sha256}. Raises core::TypeError for a document
// that is not an object, core::ValueError / core::FileExistsError / core::AssertionError
// refusals with fixed English texts, and the failures of the scans, the patch, the ZIP
// layer and the file system unchanged. No failure leaves a temporary file, and none before
// publishing leaves anything at the target.
core::Json apply_edits(const std::filesystem::path& source, const core::Json& exported,
                       const std::filesystem::path& target);
// The same write on `options.threads` threads; the archive written is the same whatever
// their number.
core::Json apply_edits(const std::filesystem::path& source, const core::Json& exported,
                       const std::filesystem::path& target, const ApplyOptions& options);

// Takes a member's bytes and the maps title id -> new text and title id -> reviewed text;
// returns carrier_scan::patch_xml's result unchanged. Raises core::TypeError when a map is
// not an object, and every failure of patch_xml unchanged.
carrier_scan::XmlPatch patch_seq_xml(std::string_view xml, const core::Json& edits,
                                     const core::Json& originals);

// span_xml's parser, unchanged: callers of the archive layer take it from here.
using span_xml::parse_span_xml;

// What a caller of inspect_drp may also receive, and how the scan runs.
struct InspectOptions {
    // Called with every XML member that parsed, one at a time, in archive order, on the
    // calling thread: its name and its element tree, which lives only during the call. A
    // failure of a member kind makes the member a ReadError, as a failed read would.
    std::function<void(const std::string& name, const span_xml::ElementTree& tree)> on_member;
    // Threads that read the members: 0 for the default (the hardware's, at most
    // MAX_SCAN_THREADS), 1 for the calling thread alone. The document is the same either
    // way.
    std::size_t threads = 0;
};

// How the verified write runs.
struct ApplyOptions {
    // Threads of its scan, patches and read-back: 0 for the default, 1 for the calling
    // thread alone.
    std::size_t threads = 0;
    // The most bytes of edited members kept from the fresh scan for their patches; the
    // others are read and scanned again (the written archive is the same either way).
    std::uint64_t kept_bytes = 256ull << 20;
};

// The most threads a scan uses by default.
inline constexpr std::size_t MAX_SCAN_THREADS = 8;

// The work a scan may do: SCAN_WORK_BASE bytes and SCAN_WORK_PER_BYTE more for every byte
// of the archive file.
inline constexpr std::uint64_t SCAN_WORK_BASE = 128ull << 20;
inline constexpr std::uint64_t SCAN_WORK_PER_BYTE = 64;

// The format id of a DrpScanDocument, checked before a document is accepted back.
inline constexpr std::string_view DRP_SCAN_FORMAT = "resolve-rich-text-edits-v1";
// Written for the document's readers; no operation tests it.
inline constexpr int DRP_PARSER_VERSION = 12;
// Names of sequence members begin so (compared with case).
inline constexpr std::string_view SEQUENCE_PREFIX = "SeqContainer/";

} // namespace drp_edits
