/*
 * Builds archives with chosen fields or chosen damage in a temporary folder, opens them with
 * ZipReader and checks the listing, whole and streamed reads, and the kind of each failure. The
 * copy tests then pass archives through detail::ZipWriter, as raw member copies or decoded and
 * compressed anew, and compare the result with the source through ZipReader and through separately
 * parsed records. varied_members() is the shared input, and its order matters: some tests pick
 * members by index, and expected values are matched to entries by position. The last tests cover
 * members_equal, which compares two members by content.
 */
#include "drp_edits/zip_reader.hpp"

#include "hostile_drp_fixture.hpp"
#include "test_folder.hpp"
#include "zip_fixture.hpp"
#include "zip_writer.hpp"

#include "case_name.hpp"
#include "core/errors.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>

namespace drp_edits {
namespace {

using test_support::PrintTo;

using test::TestFolder;
using test_support::ZipMember;

std::string repeated(std::string_view piece, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        out.append(piece);
    }
    return out;
}

// Members that exercise every field of an entry record.
std::vector<ZipMember> varied_members() {
    std::vector<ZipMember> members;
    ZipMember project;
    project.name = "project.xml";
    project.data = "<?xml version=\"1.0\"?>\n<SM_Project/>\n" + repeated("<a/>\n", 4000);
    // The local and central extra fields differ on purpose, with 9 and 5 bytes of payload, so a
    // reader or writer that takes one for the other is caught.
    project.local_extra =
        test_support::extra_block(0x5455, std::string("\x03\x10\x20\x30\x40\x50\x60\x70\x80", 9));
    project.central_extra =
        test_support::extra_block(0x5455, std::string("\x03\x10\x20\x30\x40", 5));
    project.comment = "member comment";
    project.internal_attributes = 1;
    members.push_back(project);

    ZipMember stored;
    stored.name = "MediaPool/media.dat";
    stored.method = test_support::ZIP_STORED;
    // The length is given because the first byte is zero: built from the bare literal, the string
    // would be empty. Four escaped bytes and seven characters make 11.
    stored.data = std::string("\x00\x01\x02\xff binary", 11);
    stored.version_made_by = 0x0014; // MS-DOS
    stored.external_attributes = 0x20;
    members.push_back(stored);

    ZipMember described;
    described.name = "SeqContainer/0b0c5f8e-4d0b-4a43-9c55-3ad5b8c8a9f1.xml";
    described.data = repeated("<Element>Титр</Element>\r\n", 3000);
    // With a data descriptor the CRC and sizes follow the data. The fixture then adds bit 0x0008
    // to the flags, which the listing test has to allow for.
    described.data_descriptor = true;
    described.level = 9;
    described.flags = 0x0002; // deflate option bits of level 9
    members.push_back(described);

    // The hardest descriptor to handle: it has no signature, and stored data has no end mark of
    // its own, so the member's extent has to come from the directory. data_descriptor stays true
    // from the copied member, while the deflate option bits are cleared because nothing is
    // deflated.
    ZipMember bare_descriptor = described;
    bare_descriptor.name = "SeqContainer/bare.xml";
    bare_descriptor.descriptor_signature = false;
    bare_descriptor.method = test_support::ZIP_STORED;
    bare_descriptor.flags = 0;
    members.push_back(bare_descriptor);

    ZipMember utf8_name;
    utf8_name.name = "Фото/Титры.cube";
    // Bit 0x0800 marks the name as UTF-8. The listing test finds this member at index 4.
    utf8_name.flags = 0x0800;
    utf8_name.data = "LUT_3D_SIZE 2\n0 0 0\n1 1 1\n";
    members.push_back(utf8_name);

    ZipMember cp437_name;
    // Without bit 0x0800 the name is read as code page 437, where 0x81 is "ü" and 0xE1 is "ß". The
    // listing test expects "oldüß.txt" at index 5.
    cp437_name.name = std::string("old\x81\xe1.txt");
    cp437_name.data = "x";
    // A zero date has month 0 and day 0, which is no calendar day, so it survives only if the raw
    // value is carried through unconverted.
    cp437_name.dos_date = 0;
    cp437_name.dos_time = 0;
    members.push_back(cp437_name);

    ZipMember folder;
    folder.name = "MediaPool/";
    folder.method = test_support::ZIP_STORED;
    // The Unix mode, a directory with permissions 0755, sits in the upper 16 bits, and the MS-DOS
    // directory bit 0x10 in the lower ones.
    folder.external_attributes = (040755u << 16) | 0x10;
    members.push_back(folder);

    ZipMember empty;
    empty.name = "empty.xml";
    members.push_back(empty);
    return members;
}

// Compares an entry with the member it was built from. Flags are left to the callers because the
// right value differs: reading shows the descriptor bit, while a copy drops it. The extra field is
// matched against central_extra, since an entry describes the directory record and not the local
// header.
void expect_record(const ZipEntry& entry, const ZipMember& member) {
    SCOPED_TRACE(member.name);
    EXPECT_EQ(entry.name, member.name);
    EXPECT_EQ(entry.method, member.method);
    // The date fills the upper 16 bits and the time the lower: date 0x5A21 with time 0x6000 gives
    // 0x5A216000.
    EXPECT_EQ(entry.dos_datetime, (std::uint32_t{member.dos_date} << 16) | member.dos_time);
    EXPECT_EQ(entry.crc, test_support::zip_crc32(member.data));
    EXPECT_EQ(entry.uncompressed_size, member.data.size());
    EXPECT_EQ(entry.version_made_by, member.version_made_by);
    EXPECT_EQ(entry.internal_attributes, member.internal_attributes);
    EXPECT_EQ(entry.external_attributes, member.external_attributes);
    EXPECT_EQ(entry.extra, member.central_extra);
    EXPECT_EQ(entry.comment, member.comment);
}

TEST(ZipReader, ListsEveryFieldAndReadsEveryMember) {
    TestFolder folder;
    const auto members = varied_members();
    test_support::write_zip(folder / "a.drp", members, "archive comment");
    ZipReader reader(folder / "a.drp");
    // This has to stop the test, because the loop below indexes the entries by the members'
    // positions.
    ASSERT_EQ(reader.entries().size(), members.size());
    EXPECT_EQ(reader.comment(), "archive comment");
    for (std::size_t i = 0; i < members.size(); ++i) {
        expect_record(reader.entries()[i], members[i]);
        // For the deflated member with a descriptor this is 0x0002 | 0x0008 = 0x000A, and for the
        // stored one 0x0008.
        EXPECT_EQ(reader.entries()[i].flags,
                  members[i].flags | (members[i].data_descriptor ? 0x0008 : 0));
        // The limit of 1 GiB is far above any member here, so it never decides the result.
        EXPECT_EQ(reader.read(i, 1u << 30), members[i].data);
        // The local extra field is asked of the opened stream, because the entry holds only the
        // central one.
        EXPECT_EQ(reader.open(i).local_extra(), members[i].local_extra);
    }
    EXPECT_FALSE(reader.first_bad_member().has_value());
    EXPECT_EQ(reader.entries()[4].name_text(), "Фото/Титры.cube");
    EXPECT_EQ(reader.entries()[5].name_text(), "oldüß.txt");
}

// No entries is a valid state and not damage: the constructor has to succeed.
TEST(ZipReader, EmptyArchiveHasNoEntries) {
    TestFolder folder;
    test_support::write_zip(folder / "empty.drp", {}, "");
    ZipReader reader(folder / "empty.drp");
    EXPECT_TRUE(reader.entries().empty());
    EXPECT_TRUE(reader.comment().empty());
}

// Each cause has its own error type, so a caller can tell a damaged file from a missing one or
// from a folder.
TEST(ZipReader, RefusesWhatIsNotAnArchive) {
    TestFolder folder;
    test_support::write_bytes(folder / "text.drp", "not a zip archive at all");
    EXPECT_THROW(ZipReader(folder / "text.drp"), core::BadZipFile);
    EXPECT_THROW(ZipReader(folder / "missing.drp"), core::FileNotFoundError);
    EXPECT_THROW(ZipReader(folder.path()), core::IsADirectoryError);
    const std::string whole = test_support::build_zip(varied_members());
    // With no archive comment the end record takes 22 bytes, so cutting 30 removes it whole and
    // reaches into the directory before it.
    test_support::write_bytes(folder / "cut.drp", whole.substr(0, whole.size() - 30));
    EXPECT_THROW(ZipReader(folder / "cut.drp"), core::BadZipFile);
}

// Decoding does not depend on how the caller slices the output.
TEST(ZipReader, StreamsThroughAnyBufferSize) {
    TestFolder folder;
    ZipMember member;
    member.name = "SeqContainer/a.xml";
    member.data =
        repeated("<Sm2TiVideoClip DbId=\"1\"><Start>86400</Start></Sm2TiVideoClip>\n", 3000);
    ZipMember stored = member;
    stored.name = "SeqContainer/b.xml";
    stored.method = test_support::ZIP_STORED;
    test_support::write_zip(folder / "a.drp", {member, stored});
    ZipReader reader(folder / "a.drp");
    // The member holds 63 * 3000 = 189000 bytes. Size 1 stops after every byte, 7 divides the
    // total exactly into 27000 pieces, and 65536 needs at least three reads with the last one
    // partly filled.
    for (const std::size_t size : {std::size_t{1}, std::size_t{7}, std::size_t{65536}}) {
        for (std::size_t index = 0; index < 2; ++index) {
            ZipMemberStream stream = reader.open(index);
            std::vector<char> buffer(size);
            std::string out;
            while (const std::size_t got = stream.read(buffer)) {
                // A read may fill less than the buffer, so only the bytes it reports are taken.
                out.append(buffer.data(), got);
            }
            EXPECT_EQ(out, member.data) << size << " " << index;
            // Reading past the end has to keep returning 0 and not fail or start again.
            EXPECT_EQ(stream.read(buffer), 0u);
        }
    }
}

TEST(ZipReader, ReadRefusesDeclaredSizeAboveLimitBeforeReading) {
    TestFolder folder;
    ZipMember big;
    big.name = "big.xml";
    // One byte more than the first limit below: 1000 is refused and 1001 is accepted, so the limit
    // is inclusive. The second read also shows that a refusal leaves the reader usable.
    big.data = std::string(1001, 'x');
    test_support::write_zip(folder / "a.drp", {big});
    ZipReader reader(folder / "a.drp");
    EXPECT_THROW(reader.read(0, 1000), core::ValueError);
    EXPECT_EQ(reader.read(0, 1001), big.data);
}

// Several directory entries naming one stored stream would make it count, and be read, as
// many members: the archive is damaged.
TEST(ZipReader, RefusesEntriesThatShareTheirData) {
    TestFolder folder;
    test_support::write_zip(folder / "a.drp", test_support::hostile::shared_member_entries(3));
    try {
        // The refusal has to come from the constructor, before any member can be listed or read.
        ZipReader reader(folder / "a.drp");
        FAIL() << "accepted";
    } catch (const core::BadZipFile& failure) {
        // The exact text is checked because it has to name the two entries that collide, here the
        // first two of the three.
        EXPECT_EQ(std::string(failure.what()),
                  "Overlapping ZIP entries 'MediaPool/m00000.xml' and 'MediaPool/m00001.xml'");
    }
}

// A directory of more entries than the plain end record counts comes through its ZIP64
// end record.
TEST(ZipReader, ListsMoreEntriesThanTheEndRecordCounts) {
    TestFolder folder;
    // The plain end record counts entries in 16 bits, so at most 65535. A count that wrapped would
    // list 70000 - 65536 = 4464 entries.
    test_support::write_zip(folder / "a.drp", test_support::hostile::many_entries(70000));
    ZipReader reader(folder / "a.drp");
    ASSERT_EQ(reader.entries().size(), 70000u);
    // The last entry is checked by name and by content, to show that the listing reached the end
    // and still points at the right data.
    EXPECT_EQ(reader.entries()[69999].name, "Cache/69999.bin");
    EXPECT_EQ(reader.read(69999, 10), "");
}

TEST(ZipReader, StoredBytesAfterTheDeflateStreamAreNotContent) {
    TestFolder folder;
    ZipMember padded;
    padded.name = "padded.xml";
    padded.data = repeated("<a/>", 1000);
    // The extra 8 bytes lie inside the member's compressed data but after the end mark of the
    // deflate stream. Decoding has to stop at that mark and return just the 4000 bytes, and the
    // integrity check must not count the rest as damage.
    padded.compressed_override = test_support::raw_deflate(padded.data) + "trailing";
    test_support::write_zip(folder / "a.drp", {padded});
    ZipReader reader(folder / "a.drp");
    EXPECT_EQ(reader.read(0, 1u << 20), padded.data);
    EXPECT_FALSE(reader.first_bad_member().has_value());
}

// A damaged member fails on its own, with its own kind; the others stay readable.
struct DamageCase {
    // Becomes part of the test's name, so it has to be unique and made of letters, digits and
    // underscores.
    std::string label;
    // Changes the member in place before the archive is written.
    std::function<void(ZipMember&)> damage;
    // What kind() of the thrown error has to return.
    std::string kind;
    // Whether first_bad_member() has to report the member. When false, the test does not ask it at
    // all.
    bool counts_as_bad_data;
};

// Each DamageCase runs as its own test against a newly written archive.
class ZipMemberDamage : public ::testing::TestWithParam<DamageCase> {};

TEST_P(ZipMemberDamage, FailsThatMemberOnly) {
    const DamageCase& damage_case = GetParam();
    TestFolder folder;
    std::vector<ZipMember> members = varied_members();
    ZipMember victim;
    victim.name = "SeqContainer/damaged.xml";
    victim.data = repeated("<Sm2TiVideoClip DbId=\"x\"/>\n", 500);
    damage_case.damage(victim);
    // Placed at index 1, the victim has good members on both sides, so damage that spreads either
    // way shows. The archive is written from this same vector, so indexes agree between the two.
    members.insert(members.begin() + 1, victim);
    test_support::write_zip(folder / "a.drp", members);

    // Opening stands outside the try block: the directory has to list normally, and the damage may
    // show only when the member is read.
    ZipReader reader(folder / "a.drp");
    try {
        (void)reader.read(1, 1u << 30);
        FAIL() << "damaged member was read";
    } catch (const core::Error& failure) {
        EXPECT_EQ(failure.kind(), damage_case.kind) << failure.what();
    }
    // Runs after the failed read and on the same reader, so it also proves that the failure left
    // no bad state behind.
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (i != 1) {
            EXPECT_EQ(reader.read(i, 1u << 30), members[i].data) << members[i].name;
        }
    }
    if (damage_case.counts_as_bad_data) {
        EXPECT_EQ(reader.first_bad_member(), std::optional<std::size_t>(1));
    }
}

// Changes one byte and keeps the length. XOR with a nonzero mask always gives a different value,
// for example 0x00 becomes 0x55. The data must not be empty.
std::string flip_middle(std::string data) {
    data[data.size() / 2] = static_cast<char>(data[data.size() / 2] ^ 0x55);
    return data;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ZipMemberDamage,
    ::testing::Values(
        DamageCase{"crc_mismatch", [](ZipMember& m) { m.recorded_crc = 0x12345678; }, "BadZipFile",
                   true},
        DamageCase{"crc_mismatch_stored",
                   [](ZipMember& m) {
                       // A stored member goes through no decompressor, so the CRC comparison alone
                       // has to catch this.
                       m.method = test_support::ZIP_STORED;
                       m.recorded_crc = 1;
                   },
                   "BadZipFile", true},
        DamageCase{"damaged_deflate_stream",
                   [](ZipMember& m) {
                       // The low three bits of the first 0xFF select deflate's reserved block type
                       // 3, so decoding fails at the very start, before the valid stream that
                       // follows.
                       m.compressed_override = std::string("\xff\xff\xff\xff\xff\xff", 6) +
                                               test_support::raw_deflate(m.data);
                   },
                   "BadZipFile", true},
        DamageCase{"flipped_deflate_byte",
                   [](ZipMember& m) {
                       // The flip may break the decoding or only change its output; BadZipFile is
                       // expected either way.
                       m.compressed_override = flip_middle(test_support::raw_deflate(m.data));
                   },
                   "BadZipFile", true},
        DamageCase{"inflates_past_declared_size",
                   [](ZipMember& m) {
                       // The recorded CRC matches the declared prefix: only the size
                       // check can catch it.
                       m.recorded_size = m.data.size() - 10;
                       // The victim holds 27 * 500 = 13500 bytes, so 13490 are declared and the
                       // CRC covers exactly those.
                       m.recorded_crc = test_support::zip_crc32(
                           std::string_view(m.data).substr(0, m.data.size() - 10));
                   },
                   "BadZipFile", true},
        DamageCase{"shorter_than_declared",
                   [](ZipMember& m) { m.recorded_size = m.data.size() + 5; }, "BadZipFile", true},
        // Claiming the largest size read costs what the member holds, not what it claims.
        DamageCase{"claims_far_more_than_it_holds",
                   [](ZipMember& m) { m.recorded_size = 209715200; }, "BadZipFile", true},
        DamageCase{"stored_sizes_differ",
                   [](ZipMember& m) {
                       m.method = test_support::ZIP_STORED;
                       // Stored data has the same size before and after storage, so 13499 declared
                       // against 13500 held is a contradiction in the record itself.
                       m.recorded_size = m.data.size() - 1;
                   },
                   "BadZipFile", true},
        DamageCase{"deflate_stream_cut_short",
                   [](ZipMember& m) {
                       const std::string full = test_support::raw_deflate(m.data);
                       // The stream stops before its end mark. Running out of input has its own
                       // kind, EOFError, unlike input that is wrong.
                       m.compressed_override = full.substr(0, full.size() / 2);
                   },
                   "EOFError", true},
        DamageCase{"encrypted", [](ZipMember& m) { m.flags = 0x0001; }, "RuntimeError", false},
        DamageCase{"unknown_method",
                   [](ZipMember& m) {
                       // The expected kind rests on the method number alone; the payload is just
                       // the plain data and is not encoded for that method.
                       m.method = 12;
                       m.compressed_override = m.data;
                   },
                   "NotImplementedError", false}),
    [](const ::testing::TestParamInfo<DamageCase>& param_info) { return param_info.param.label; });

// Copies every member of `source` into a new archive at `target` (raw copy, or decoded and
// compressed anew), the way the verified write copies unedited members.
void copy_archive(const std::filesystem::path& source, const std::filesystem::path& target,
                  bool recompress) {
    ZipReader reader(source);
    // O_EXCL makes the open fail if the target exists, so a caller that reuses a name has to
    // remove the old file first.
    core::UniqueFd fd(::open(target.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    // A failure here returns from this helper only, not from the calling test, which then goes on
    // without a finished archive.
    ASSERT_TRUE(fd);
    detail::ZipWriter writer(std::move(fd), target);
    for (std::size_t i = 0; i < reader.entries().size(); ++i) {
        if (recompress) {
            // The entry supplies the directory fields. The local extra field is passed separately
            // because the entry does not hold it.
            writer.write_member(reader.entries()[i], reader.local_extra(i),
                                reader.read(i, 1u << 30));
        } else {
            writer.copy_member(reader, i);
        }
    }
    // Comes after the last member, because a ZIP directory follows the data it describes and the
    // archive comment ends the file.
    writer.finish(reader.comment());
}

// The parameter is copy_archive's recompress: false copies the compressed bytes, true decodes and
// compresses them anew.
class ZipCopy : public ::testing::TestWithParam<bool> {};

TEST_P(ZipCopy, KeepsEveryEntryFieldAndContent) {
    TestFolder folder;
    const auto members = varied_members();
    test_support::write_zip(folder / "a.drp", members, "archive comment");
    copy_archive(folder / "a.drp", folder / "b.drp", GetParam());

    ZipReader source(folder / "a.drp");
    ZipReader copy(folder / "b.drp");
    ASSERT_EQ(copy.entries().size(), members.size());
    EXPECT_EQ(copy.comment(), "archive comment");
    for (std::size_t i = 0; i < members.size(); ++i) {
        const ZipEntry& entry = copy.entries()[i];
        expect_record(entry, members[i]);
        EXPECT_EQ(copy.read(i, 1u << 30), members[i].data);
        EXPECT_EQ(copy.open(i).local_extra(), members[i].local_extra);
        // Compares across the two archives, so it also checks members_equal on members that may be
        // compressed differently.
        EXPECT_TRUE(members_equal(source, i, copy, i));
        // The writer records sizes in the local header, so the descriptor bit goes; the
        // name encoding stays, and a raw copy keeps the deflate option bits.
        const std::uint16_t expected_flags = members[i].flags & (GetParam() ? 0x0800 : 0x0806);
        // The deflated member with flags 0x0002 keeps them in a raw copy and gets 0 when
        // recompressed, while the UTF-8 name's 0x0800 stays in both modes.
        EXPECT_EQ(entry.flags, expected_flags) << members[i].name;
        if (!GetParam()) {
            // Only a raw copy promises the same compressed size; compressing anew may give
            // another.
            EXPECT_EQ(entry.compressed_size, source.entries()[i].compressed_size);
        }
    }
    EXPECT_FALSE(copy.first_bad_member().has_value());
}

INSTANTIATE_TEST_SUITE_P(Modes, ZipCopy, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param_info) {
                             return param_info.param ? std::string("recompressed")
                                                     : std::string("raw_copy");
                         });

// The written archive read by hand, without minizip: every record field, the local
// headers and the data match the source.
TEST_P(ZipCopy, WritesRecordsByteForByte) {
    TestFolder folder;
    const auto members = varied_members();
    test_support::write_zip(folder / "a.drp", members, "archive comment");
    copy_archive(folder / "a.drp", folder / "b.drp", GetParam());
    std::string source_comment;
    std::string copy_comment;
    // Both files go through the fixture's own parser, so a mistake shared by ZipReader and
    // ZipWriter cannot hide itself.
    const auto source =
        test_support::read_zip_records(test_support::read_bytes(folder / "a.drp"), &source_comment);
    const auto copy =
        test_support::read_zip_records(test_support::read_bytes(folder / "b.drp"), &copy_comment);
    EXPECT_EQ(copy_comment, source_comment);
    ASSERT_EQ(copy.size(), source.size());
    for (std::size_t i = 0; i < source.size(); ++i) {
        const test_support::ZipRecord& before = source[i];
        const test_support::ZipRecord& after = copy[i];
        SCOPED_TRACE(before.name);
        EXPECT_EQ(after.name, before.name);
        // The copy's local fields are compared with the source's directory record, not with its
        // local header: a member with a data descriptor may have no CRC or sizes there.
        EXPECT_EQ(after.local_name, before.name);
        EXPECT_EQ(after.version_made_by, before.version_made_by);
        EXPECT_EQ(after.method, before.method);
        EXPECT_EQ(after.local_method, before.method);
        EXPECT_EQ(after.dos_time, before.dos_time);
        EXPECT_EQ(after.dos_date, before.dos_date);
        EXPECT_EQ(after.local_dos_time, before.dos_time);
        EXPECT_EQ(after.local_dos_date, before.dos_date);
        EXPECT_EQ(after.crc, before.crc);
        EXPECT_EQ(after.local_crc, before.crc);
        EXPECT_EQ(after.uncompressed_size, before.uncompressed_size);
        EXPECT_EQ(after.local_uncompressed_size, before.uncompressed_size);
        // Compared within the copy, because recompression may change the size but both headers
        // have to state the same one.
        EXPECT_EQ(after.local_compressed_size, after.compressed_size);
        EXPECT_EQ(after.internal_attributes, before.internal_attributes);
        EXPECT_EQ(after.external_attributes, before.external_attributes);
        EXPECT_EQ(after.central_extra, before.central_extra);
        EXPECT_EQ(after.local_extra, before.local_extra);
        EXPECT_EQ(after.comment, before.comment);
        EXPECT_EQ(after.flags, after.local_flags);
        // The descriptor bit has to be gone, since the local header already holds the CRC and
        // sizes.
        EXPECT_EQ(after.flags & 0x0008, 0);
        if (GetParam()) {
            // Newly compressed bytes may differ from the source's, so they are decoded first;
            // stored members can be compared as they are.
            const std::string content = after.method == test_support::ZIP_DEFLATED
                                            ? test_support::raw_inflate(after.stored_data)
                                            : after.stored_data;
            EXPECT_EQ(content, members[i].data);
        } else {
            EXPECT_EQ(after.stored_data, before.stored_data);
        }
    }
}

TEST(ZipCopy, RawCopyRefusesDamagedSourceMember) {
    TestFolder folder;
    auto members = varied_members();
    // A raw copy moves compressed bytes, yet it still has to check them against the recorded CRC,
    // or the damage would pass into the new archive unnoticed.
    members[0].recorded_crc = 7;
    test_support::write_zip(folder / "a.drp", members);
    ZipReader reader(folder / "a.drp");
    core::UniqueFd fd(::open((folder / "b.drp").c_str(), O_RDWR | O_CREAT | O_EXCL, 0600));
    detail::ZipWriter writer(std::move(fd), folder / "b.drp");
    EXPECT_THROW(writer.copy_member(reader, 0), core::BadZipFile);
}

// A small member recorded in ZIP64 form reads normally; the copy records it in plain
// form, keeping the member's other extra blocks.
TEST(ZipCopy, SmallZip64MemberIsCopiedInPlainForm) {
    TestFolder folder;
    ZipMember member;
    member.name = "SeqContainer/z.xml";
    member.data = repeated("<Element/>", 300);
    // The 3000 bytes would fit the plain 32-bit fields; only the form of the record is ZIP64, and
    // 45 is the format version that form requires.
    member.zip64 = true;
    member.version_needed = 45;
    member.local_extra = test_support::extra_block(0x5455, std::string("\x01\x10\x20\x30\x40", 5));
    member.central_extra = member.local_extra;
    test_support::write_zip(folder / "a.drp", {member});
    {
        ZipReader reader(folder / "a.drp");
        ASSERT_EQ(reader.entries().size(), 1u);
        EXPECT_EQ(reader.entries()[0].uncompressed_size, member.data.size());
        EXPECT_EQ(reader.read(0, 1u << 20), member.data);
    }
    for (const bool recompress : {false, true}) {
        // copy_archive refuses an existing target, so the second pass has to clear the first one's
        // file. Removing a missing file on the first pass is no error.
        std::filesystem::remove(folder / "b.drp");
        copy_archive(folder / "a.drp", folder / "b.drp", recompress);
        const auto records =
            test_support::read_zip_records(test_support::read_bytes(folder / "b.drp"));
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].uncompressed_size, member.data.size());
        // Equality with the extra field set above shows two things: the ZIP64 block was not
        // carried over, and the other block was kept.
        EXPECT_EQ(records[0].local_extra, member.local_extra);
        EXPECT_EQ(records[0].central_extra, member.central_extra);
        ZipReader copy(folder / "b.drp");
        EXPECT_EQ(copy.read(0, 1u << 20), member.data);
    }
}

TEST(ZipCopy, StripsOnlyZip64BlocksFromExtraFields) {
    const std::string unix_block = test_support::extra_block(0x7875, "\x01\x04\xe8\x03");
    const std::string zip64_block = test_support::extra_block(0x0001, std::string(8, '\0'));
    // The ZIP64 block stands between two others, so blocks before and after it both have to
    // survive. A block is a 4-byte header and its payload: 8 + 12 + 8 bytes become 16.
    EXPECT_EQ(detail::without_zip64_blocks(unix_block + zip64_block + unix_block),
              unix_block + unix_block);
    // A field that is not a sequence of blocks is kept as it is.
    EXPECT_EQ(detail::without_zip64_blocks("\x01\x00\x09"), "\x01\x00\x09");
}

TEST(MembersEqual, ComparesContentNotStorage) {
    TestFolder folder;
    ZipMember a;
    a.name = "a.xml";
    a.data = repeated("abc", 100000);
    ZipMember b = a;
    b.method = test_support::ZIP_STORED;
    ZipMember c = a;
    // Same length as the original 300000 bytes and different only at offset 250000, so neither the
    // size nor the opening part gives it away.
    c.data[250000] = 'x';
    ZipMember d = a;
    // One byte shorter, so everything it does hold matches the original.
    d.data.pop_back();
    test_support::write_zip(folder / "a.drp", {a, b, c, d});
    test_support::write_zip(folder / "b.drp", {a, b, c, d});
    ZipReader left(folder / "a.drp");
    ZipReader right(folder / "b.drp");
    EXPECT_TRUE(members_equal(left, 0, right, 1));
    EXPECT_FALSE(members_equal(left, 0, right, 2));
    EXPECT_FALSE(members_equal(left, 0, right, 3));
    // The changed member equals its own copy, so the false result above came from the content and
    // not from its position.
    EXPECT_TRUE(members_equal(left, 2, right, 2));
}

TEST(MembersEqual, DamagedMemberIsAFailureNotADifference) {
    TestFolder folder;
    ZipMember good;
    good.name = "a.xml";
    good.data = repeated("abc", 1000);
    ZipMember bad = good;
    // The bytes are the same and only the recorded CRC is wrong. Returning true would hide the
    // damage and returning false would report a difference that is not there, so the call has to
    // throw.
    bad.recorded_crc = 1;
    test_support::write_zip(folder / "a.drp", {good});
    test_support::write_zip(folder / "b.drp", {bad});
    ZipReader left(folder / "a.drp");
    ZipReader right(folder / "b.drp");
    EXPECT_THROW((void)members_equal(left, 0, right, 0), core::BadZipFile);
}

} // namespace
} // namespace drp_edits
