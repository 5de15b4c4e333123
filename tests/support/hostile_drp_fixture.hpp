// Small crafted project archives that try to make a scan cost seconds or gigabytes: huge
// field counts inside a title payload, deeply nested carriers, millions of elements,
// members that lie about their size, directory entries that share one member, very many
// entries, and compositions that inflate to tens of megabytes of white space. Each is a
// valid ZIP archive built with the fixture writers; what lies is its content.
#pragma once

#include "zip_fixture.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace test_support::hostile {

// `carriers` Text clips whose effect payload decodes to 32 MiB of two-byte protobuf fields
// (16 777 216 of them) and holds no Rich container.
std::vector<ZipMember> protobuf_field_flood(int carriers = 10);

// One sequence member whose clip holds `depth` "Text" elements nested in each other.
std::vector<ZipMember> nested_text_carriers(int depth = 40000);

// One sequence member holding `elements` empty elements <a/> under its root.
std::vector<ZipMember> element_flood(std::size_t elements = 5000000);

// `members` XML members that each declare 200 MiB (the largest size read) and hold a few
// bytes.
std::vector<ZipMember> lying_sizes(int members = 20);

// One 6-byte deflated XML member and `entries` central entries with other names that all
// point at its data, each declaring 200 MiB.
std::vector<ZipMember> shared_member_entries(int entries = 1800);

// `entries` small non-XML members, so that only the central directory costs anything.
std::vector<ZipMember> many_entries(int entries = 100000);

// `carriers` Fusion clips whose qCompressed container inflates to 32 MiB of white space
// in front of an empty tools table.
std::vector<ZipMember> whitespace_compositions(int carriers = 30);

// One Fusion clip whose Qt container holds `parts` compressed tool texts that each inflate
// to 32 MiB of white space in front of an empty tools table.
std::vector<ZipMember> composition_part_flood(int parts = 100);

// One crafted archive of the table above, by name.
struct CraftedArchive {
    std::string name;
    std::vector<ZipMember> (*members)();
};

// Every crafted archive with its default size, in the order above.
const std::vector<CraftedArchive>& crafted_archives();

} // namespace test_support::hostile
