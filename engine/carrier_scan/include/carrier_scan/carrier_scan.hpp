// Text carriers of one project XML member: finds every on-screen text (Rich titles in
// "EffectFiltersBA", Fusion compositions in "CompositionBA"/"FusionCompBA", subtitle
// fields) and rewrites exactly the carriers that hold edited texts.
//
// Entry points:
//   scan_xml(xml, filename)                title records, unsupported records, carriers
//   scan_xml(parsed, filename, options)    the same of a member parsed already
//   patch_xml(xml, edits, originals)       the member's new bytes and the ids written
//   patch_xml(xml, scan, edits, originals) the same with the scan of the bytes in hand
#pragma once

#include "core/json.hpp"

#include <array>
#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace span_xml {
struct SpannedXml;
}

namespace carrier_scan {

struct XmlScan;
struct XmlPatch;
struct ScanXmlOptions;

// Takes a member's bytes and its name; returns its TitleRecords, UnsupportedRecords and
// the carriers read without error, all in span order. Pure: the same bytes give the same
// records, ids and order. Raises core::ParseError for XML the parser refuses and lets
// every failure other than a value or runtime error of one carrier pass.
XmlScan scan_xml(std::string_view xml, const std::string& filename = "");

// The same scan of a member that span_xml::parse_with_spans already parsed, for callers
// that read the tree for other ends too. Raises as scan_xml, ParseError aside.
XmlScan scan_xml(const span_xml::SpannedXml& parsed, const std::string& filename = "");
XmlScan scan_xml(const span_xml::SpannedXml& parsed, const std::string& filename,
                 const ScanXmlOptions& options);

// Takes a member's bytes, `edits` (title id -> new text, in edit order) and `originals`
// (title id -> the reviewed text); scans the bytes again, checks every edit, re-encodes
// each touched carrier once and splices it in. Returns the new bytes and the edited ids.
// Raises core::TypeError when `edits` or `originals` is not an object, core::ValueError
// for its own refusals, and the failures of the codecs unchanged.
XmlPatch patch_xml(std::string_view xml, const core::Json& edits, const core::Json& originals);

// The same patch of bytes whose scan the caller made already (scan_xml of these very bytes,
// with carrier contents), so that a member read and scanned once for other ends is not
// scanned again. Raises as patch_xml; a scan made without carrier contents is a caller's
// fault (std::logic_error).
XmlPatch patch_xml(std::string_view xml, const XmlScan& scan, const core::Json& edits,
                   const core::Json& originals);

// Lower-cased "PrettyType" texts that mark a clip as a text generator.
inline constexpr std::array<std::string_view, 7> TEXT_GENERATORS = {
    "rich", "text", "text+", "textplus", "text3d", "subtitle", "caption"};
// Element names that can carry subtitle text.
inline constexpr std::array<std::string_view, 4> SUBTITLE_FIELDS = {"Text", "SubtitleText",
                                                                    "CaptionText", "PlainText"};

// One carrier read without error: where its content lies in the member, its kind
// ("rich", "fusion", "subtitle_xml"), its text as read and its supported title records.
struct CarrierRecord {
    std::string tag;
    std::size_t start = 0;
    std::size_t content_start = 0;
    std::size_t content_end = 0;
    std::size_t end = 0;
    std::string type;
    std::string encoded;
    core::Json entries = core::Json::array();
};

struct XmlScan {
    core::Json titles = core::Json::array();
    core::Json unsupported = core::Json::array();
    std::map<std::size_t, CarrierRecord> carriers; // keyed by span index
    bool carrier_contents = true;                  // as ScanXmlOptions asked
};

// What a scan keeps of each carrier.
struct ScanXmlOptions {
    // Whether each CarrierRecord carries its text and its title records; without them it
    // says only where the carrier lies, which is all the archive scan keeps.
    bool carrier_contents = true;
};

struct XmlPatch {
    std::string xml;
    std::set<std::string> ids;
};

} // namespace carrier_scan
