// The synthetic project archives that the file-mode tests use, read back through the
// archive layer: member shapes like exports, and a copy that keeps every entry unchanged.
#include "drp_edits/zip_reader.hpp"

#include "drp_fixture.hpp"
#include "test_folder.hpp"
#include "zip_writer.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <fcntl.h>

namespace drp_edits {
namespace {

using test::TestFolder;

// 16 MiB, the size limit passed to each read in this file and far above what the small fixture
// members need.
constexpr std::uint64_t MAX_BYTES = 1u << 24;

// The three blobs are short hex strings that differ from each other, so the tests can find them in
// the generated XML. They need not be meaningful effects for these checks.
test_support::DrpProject sample_project() {
    return test_support::typical_drp_project({.rich_effect_hex = "0a0b0c",
                                              .composition_hex = "00000010aabb",
                                              .generator_effect_hex = "ff00"});
}

TEST(DrpFixture, MembersAreShapedLikeExports) {
    TestFolder folder;
    const test_support::DrpProject project = sample_project();
    test_support::write_drp(folder / "p.drp", project);
    ZipReader reader(folder / "p.drp");
    std::vector<std::string> names;
    for (const ZipEntry& entry : reader.entries()) {
        names.push_back(entry.name);
    }
    // Order counts here as well as the names: the reads and entry lookups below use the positions
    // 0 to 4.
    EXPECT_EQ(names,
              (std::vector<std::string>{"project.xml", "MediaPool/Master/MpFolder.xml",
                                        "SeqContainer/3f2c9a4e-8b1d-4c6e-9f0a-1b2c3d4e5f60.xml",
                                        "SeqContainer/7a8b9c0d-1e2f-4a3b-8c4d-5e6f7a8b9c0d.xml",
                                        "MediaPool/media.dat", "LUT/Film Look.cube"}));
    const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                             "<!--DbAppVer=\"20.1.0.0020\" DbPrjVer=\"15\"-->\n";
    EXPECT_EQ(reader.read(0, MAX_BYTES).rfind(head + "<SM_Project DbId=", 0), 0u);
    EXPECT_EQ(reader.read(1, MAX_BYTES).rfind(head + "<Sm2MpFolder DbId=", 0), 0u);
    const std::string main = reader.read(2, MAX_BYTES);
    EXPECT_EQ(main.rfind(head + "<Sm2SequenceContainer DbId=", 0), 0u);
    // At least one member must carry its sizes after its data, because the copy test further down
    // relies on such an entry to see the flag being cleared.
    EXPECT_TRUE(reader.entries()[2].has_data_descriptor());
    EXPECT_NE(main.find("<VideoTrackVec>\n    <Element>\n      <Sm2TiTrack DbId="),
              std::string::npos);
    EXPECT_NE(main.find("<CompositionTable>\n"), std::string::npos);
    EXPECT_NE(main.find("<Sm2TiCompositionTable>\n"), std::string::npos);
    EXPECT_NE(main.find("<CompositionBA>00000010aabb</CompositionBA>"), std::string::npos);
    EXPECT_NE(main.find("<EffectFiltersBA>0a0b0c</EffectFiltersBA>"), std::string::npos);
    // The carriage return has to be written as &#13;. XML parsers turn a literal CR LF into a
    // single LF, so the subtitle would lose it on reading; the LF itself can stay literal.
    EXPECT_NE(main.find("<Text>Цены &lt;со скидкой&gt; &amp; &quot;акции&quot;&#13;\nвторая "
                        "строка</Text>"),
              std::string::npos);
    const std::string crlf = reader.read(3, MAX_BYTES);
    EXPECT_EQ(crlf.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<!--", 0), 0u);
    // Shows that the first line break is a CR LF pair. The declaration is 38 characters long, so
    // CR is at 38 and LF at 39, which is 38 + 1. With a bare LF first, the two positions would not
    // agree.
    EXPECT_EQ(crlf.find("\n"), crlf.find("\r\n") + 1);
    // Method 0 is a member stored without compression, so the fixture covers that kind too.
    EXPECT_EQ(reader.entries()[4].method, 0);
    EXPECT_FALSE(reader.first_bad_member().has_value());
}

TEST(DrpFixture, FieldsBlobCarriesTheTypedSeqRefRecord) {
    const std::string uuid = "3f2c9a4e-8b1d-4c6e-9f0a-1b2c3d4e5f60";
    // Lengths are in bytes and text is big-endian UTF-16. The key length 0x0C is 12, six letters
    // of two bytes each; the value length 0x48 is 72, the 36 characters of the UUID times two.
    const std::string record_hex = "0000000C005300650071005200650066" // key "SeqRef"
                                   "0000000A"                         // QString
                                   "00"                               // not null
                                   "00000048";                        // 72 bytes
    std::string value_hex;
    // The UUID is plain ASCII, so each character becomes a zero byte and its own code: '3' turns
    // into "0033".
    for (const char c : uuid) {
        value_hex += "00" + test_support::to_hex(std::string(1, c));
    }
    // The blob is searched as text with upper-case hex digits, so the expected value needs the
    // same case. The cast is there because toupper is undefined for negative char values.
    for (char& c : value_hex) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    const std::string once = test_support::drp_fields_blob_hex(uuid);
    EXPECT_NE(once.find(record_hex + value_hex), std::string::npos);
    // The second argument sets how many records are written: with 2 another one must follow the
    // first, and with 0 none may appear.
    const std::string twice = test_support::drp_fields_blob_hex(uuid, 2);
    const std::size_t first = twice.find(record_hex);
    EXPECT_NE(twice.find(record_hex, first + 1), std::string::npos);
    EXPECT_EQ(test_support::drp_fields_blob_hex(uuid, 0).find(record_hex), std::string::npos);
}

TEST(DrpFixture, CopyKeepsEveryMemberAndRecord) {
    TestFolder folder;
    test_support::write_drp(folder / "p.drp", sample_project());
    ZipReader source(folder / "p.drp");
    {
        // O_EXCL makes the open fail if q.drp already exists. The surrounding block destroys the
        // writer before the copy is opened for reading.
        core::UniqueFd fd(::open((folder / "q.drp").c_str(), O_RDWR | O_CREAT | O_EXCL, 0600));
        detail::ZipWriter writer(std::move(fd), folder / "q.drp");
        for (std::size_t i = 0; i < source.entries().size(); ++i) {
            writer.copy_member(source, i);
        }
        // Has to come after the last member, since a ZIP file's central directory and archive
        // comment stand at its end.
        writer.finish(source.comment());
    }
    ZipReader copy(folder / "q.drp");
    // The loop indexes both lists with the same number, so unequal sizes must stop the test first.
    ASSERT_EQ(copy.entries().size(), source.entries().size());
    for (std::size_t i = 0; i < source.entries().size(); ++i) {
        const ZipEntry& before = source.entries()[i];
        const ZipEntry& after = copy.entries()[i];
        EXPECT_EQ(after.name, before.name);
        EXPECT_EQ(after.dos_datetime, before.dos_datetime);
        EXPECT_EQ(after.method, before.method);
        EXPECT_EQ(after.external_attributes, before.external_attributes);
        // Bit 0x0008 says that sizes follow the data. The copy drops this bit and keeps the
        // others: 0x0808 would become 0x0800. All other compared fields must be equal.
        EXPECT_EQ(after.flags, before.flags & ~0x0008);
        EXPECT_TRUE(members_equal(source, i, copy, i)) << before.name;
    }
}

} // namespace
} // namespace drp_edits
