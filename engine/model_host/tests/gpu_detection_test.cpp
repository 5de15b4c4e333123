/*
 * Checks how the graphics adapter is found and described. A fake nvidia-smi answers first; when it
 * is missing, fails, hangs or prints nothing useful, the answer must come from card folders laid
 * out as the system lists them, named with the help of a small PCI database. Separate tables check
 * the naming of cards, the choice of one adapter from a list of names, and the driver text quoted
 * from the tool's table. The fixture writes into a temporary folder and sets the paths and
 * timeouts in the shared seams, which has to happen before the detection call.
 */
#include "model_host/gpu_detection.hpp"

#include "case_name.hpp"
#include "model_host_fixture.hpp"

#include <gmock/gmock.h>

#include <chrono>

namespace {

using test_support::PrintTo;

using namespace std::chrono_literals;
using model_host_test::write_file;

// A few lines of the PCI name database, in its own layout.
const std::string PCI_IDS = "# pci.ids excerpt\n"
                            "1002  Advanced Micro Devices, Inc. [AMD/ATI]\n"
                            "\t73ff  Navi 23 [Radeon RX 6600/6600 XT/6600M]\n"
                            "\t\t1458 2327  Subsystem line that names no device\n"
                            "10de  NVIDIA Corporation\n"
                            "\t2504  GA106 [GeForce RTX 3060 Lite Hash Rate]\n"
                            "1414  Microsoft Corporation\n"
                            "\t5353  Hyper-V virtual VGA\n"
                            "1af4  Red Hat, Inc.\n"
                            "\t1050  Virtio 1.0 GPU\n"
                            "8086  Intel Corporation\n"
                            "\t9a49  TigerLake-LP GT2 [Iris Xe Graphics]\n"
                            "C 03  Display controller\n"
                            "\t00  VGA compatible controller\n";

// One card as the system shows it: the folder's name and two numbers kept as text, because some
// cases need text that is no number or is in capitals.
struct Card {
    std::string entry; // "card0"
    std::string vendor;
    std::string device;
};

// Lays out the card folders and the PCI database under the test's own folder, so that results do
// not depend on the machine running the tests.
class Detection : public model_host_test::ServerTest {
protected:
    // The values end with a line break, as in the system's own files, so the reader has to strip
    // it before reading the number.
    void cards(const std::vector<Card>& listed) const {
        for (const Card& card : listed) {
            write_file(folder / "drm" / card.entry / "device" / "vendor", card.vendor + "\n");
            write_file(folder / "drm" / card.entry / "device" / "device", card.device + "\n");
        }
    }
    // Writes the database and points the seam at it. Cases that expect plain "Device 2504" names
    // leave this call out.
    void pci_database(const std::string& text) const {
        write_file(folder / "pci.ids", text);
        model_host::seams::current().pci_ids = folder / "pci.ids";
    }
};

// What the tool answers, which cards the system lists, and the one result expected of both
// together.
struct SmiCase {
    std::string name;
    core::Json query; // null: no nvidia-smi on PATH
    std::vector<Card> cards;
    core::Json expected;
};

class NvidiaSmi : public Detection, public testing::WithParamInterface<SmiCase> {};

// The full answer when neither the tool nor the card list yields an adapter: the vendor is empty,
// but the name still holds a sentence to show.
const core::Json NO_ADAPTER = {
    {"available", false}, {"vendor", ""}, {"name", "GPU не обнаружен"}, {"driver_major", 0}};

// The expected answer when the tool is believed. Only the whole part of the driver version is
// kept: 546.33 gives 546.
core::Json nvidia(const std::string& name, int major) {
    return {{"available", true}, {"vendor", "nvidia"}, {"name", name}, {"driver_major", major}};
}

// The database is present in each case and the cards wherever a case lists them, so a result from
// the tool shows that it was preferred, not that nothing else was there.
TEST_P(NvidiaSmi, ReadsTheFirstAdapterOrFallsBackToTheSystemList) {
    const SmiCase& c = GetParam();
    if (!c.query.is_null()) {
        install_nvidia_smi({{"query", c.query}});
    }
    pci_database(PCI_IDS);
    cards(c.cards);
    // Must be set before detection. The hung tool sleeps for 5000 ms, so 400 ms is what ends the
    // wait.
    model_host::seams::current().child_timeout = 400ms;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(model_host::detected_gpu().to_json(), c.expected);
    // The limit lies between the 400 ms timeout and the tool's 5 s delay, so it fails if the hung
    // child is waited for to its end.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

const std::vector<Card> AMD_CARD = {{"card0", "0x1002", "0x73ff"}};
// The name is the vendor's line and the device's line joined by a space. The card list tells no
// driver version, hence 0.
const core::Json AMD = {{"available", true},
                        {"vendor", "amd"},
                        {"name", "Advanced Micro Devices, Inc. [AMD/ATI] Navi 23 [Radeon RX "
                                 "6600/6600 XT/6600M]"},
                        {"driver_major", 0}};

// The name is the text before the first comma and the version is the last field: "NVIDIA A2, x,
// 535.104" gives "NVIDIA A2" and 535. A version that does not start with digits gives 0 and keeps
// the adapter. A failing exit code discards even well-formed output, so exit 6 leads to the AMD
// card.
INSTANTIATE_TEST_SUITE_P(
    Answers, NvidiaSmi,
    testing::Values(
        SmiCase{"OneAdapter",
                {{"stdout", "NVIDIA GeForce RTX 3060, 546.33\n"}},
                {},
                nvidia("NVIDIA GeForce RTX 3060", 546)},
        SmiCase{"TwoAdaptersFirstCounts",
                {{"stdout", "NVIDIA GeForce RTX 4090, 551.23\nNVIDIA T400, 551.23\n"}},
                AMD_CARD,
                nvidia("NVIDIA GeForce RTX 4090", 551)},
        SmiCase{"NoCommaNoDriver", {{"stdout", "  Tesla T4  \n"}}, {}, nvidia("Tesla T4", 0)},
        SmiCase{"VersionWithoutLeadingDigits",
                {{"stdout", "NVIDIA A2, N/A\n"}},
                {},
                nvidia("NVIDIA A2", 0)},
        SmiCase{"LastFieldDecides",
                {{"stdout", "NVIDIA A2, x, 535.104\n"}},
                {},
                nvidia("NVIDIA A2", 535)},
        SmiCase{"BlankOutputFallsBack", {{"stdout", " \n\t\n"}}, AMD_CARD, AMD},
        SmiCase{
            "FailureCodeFallsBack", {{"stdout", "NVIDIA A2, 535\n"}, {"exit", 6}}, AMD_CARD, AMD},
        SmiCase{"MissingToolFallsBack", nullptr, AMD_CARD, AMD},
        SmiCase{"HungToolFallsBack",
                {{"stdout", "NVIDIA A2, 535\n"}, {"delay_ms", 5000}},
                AMD_CARD,
                AMD},
        SmiCase{"NothingAnywhere", nullptr, {}, NO_ADAPTER},
        // Output that is not UTF-8 is read with replacement, never a failure.
        SmiCase{"BrokenUtf8InTheName",
                {{"stdout", "NVIDIA \u00ff RTX, 550.1\n"}, {"latin1", true}},
                {},
                nvidia("NVIDIA \xef\xbf\xbd RTX", 550)}),
    [](const auto& param) { return param.param.name; });

// Cards, whether the database is there, and the names expected in order.
struct DrmCase {
    std::string name;
    std::vector<Card> cards;
    bool database;
    std::vector<std::string> names;
};

class SystemList : public Detection, public testing::WithParamInterface<DrmCase> {};

// Checks the whole list of names, before any choice between adapters is made. The extra entries
// are written for each case, including the one with no cards at all.
TEST_P(SystemList, NamesTheCardsInTheirOrder) {
    const DrmCase& c = GetParam();
    if (c.database) {
        pci_database(PCI_IDS);
    }
    cards(c.cards);
    // Connectors and render nodes are no cards.
    write_file(folder / "drm" / "card0-DP-1" / "status", "connected\n");
    // It holds a valid NVIDIA number on purpose: if render nodes were counted, an extra name could
    // show up in the list.
    write_file(folder / "drm" / "renderD128" / "device" / "vendor", "0x10de\n");
    EXPECT_EQ(model_host::_adapter_names(), c.names);
}

// Sorting goes by number, so card2 comes before card10, although as text "card10" sorts first.
// Without the database a known vendor still gets its name, as in "NVIDIA Corporation Device 2504",
// and an unknown one becomes "PCI 1234:1111". A vendor number that cannot be read drops that card
// alone; capitals as in 0x10DE are accepted.
INSTANTIATE_TEST_SUITE_P(
    Cards, SystemList,
    testing::Values(
        DrmCase{"None", {}, true, {}},
        DrmCase{"NamedFromTheDatabase",
                {{"card0", "0x8086", "0x9a49"}, {"card1", "0x10de", "0x2504"}},
                true,
                {"Intel Corporation TigerLake-LP GT2 [Iris Xe Graphics]",
                 "NVIDIA Corporation GA106 [GeForce RTX 3060 Lite Hash Rate]"}},
        DrmCase{"CardNumbersInNumericOrder",
                {{"card10", "0x10de", "0x2504"}, {"card2", "0x1002", "0x73ff"}},
                true,
                {"Advanced Micro Devices, Inc. [AMD/ATI] Navi 23 [Radeon RX 6600/6600 XT/6600M]",
                 "NVIDIA Corporation GA106 [GeForce RTX 3060 Lite Hash Rate]"}},
        DrmCase{"WithoutTheDatabase",
                {{"card0", "0x10de", "0x2504"}, {"card1", "0x1234", "0x1111"}},
                false,
                {"NVIDIA Corporation Device 2504", "PCI 1234:1111"}},
        DrmCase{"DeviceMissingFromTheDatabase",
                {{"card0", "0x8086", "0xffff"}},
                true,
                {"Intel Corporation Device ffff"}},
        DrmCase{"UnreadableNumbersAreSkipped",
                {{"card0", "garbage", "0x2504"}, {"card1", "0x10DE", "0x2504"}},
                false,
                {"NVIDIA Corporation Device 2504"}}),
    [](const auto& param) { return param.param.name; });

// The byte 0xFF is not valid UTF-8 and must turn into U+FFFD, while the rest of the line and the
// device below it stay usable.
TEST_F(Detection, TheDatabaseIsReadWithReplacement) {
    pci_database("10de  NVIDIA \xff Corporation\n\t2504  GA106\n");
    cards({{"card0", "0x10de", "0x2504"}});
    EXPECT_EQ(model_host::_adapter_names(),
              std::vector<std::string>{"NVIDIA \xef\xbf\xbd Corporation GA106"});
}

// Two unsuitable cards come first, so the search has to go on past them. Intel then wins over the
// NVIDIA card because it is listed earlier: order decides, not the vendor.
TEST_F(Detection, TheFirstCardThatCountsIsTheAdapter) {
    pci_database(PCI_IDS);
    cards({{"card0", "0x1414", "0x5353"}, // a virtual adapter: skipped
           {"card1", "0x1af4", "0x1050"}, // no adapter word: passed over
           {"card2", "0x8086", "0x9a49"},
           {"card3", "0x10de", "0x2504"}});
    EXPECT_EQ(model_host::detected_gpu().to_json(),
              (core::Json{{"available", true},
                          {"vendor", "intel"},
                          {"name", "Intel Corporation TigerLake-LP GT2 [Iris Xe Graphics]"},
                          {"driver_major", 0}}));
}

// Names as listed and the vendor and name expected; an empty `found` means that no name may count.
struct WordsCase {
    std::string name;
    std::vector<std::string> names;
    std::optional<std::pair<std::string, std::string>> found; // vendor, name
};

class AdapterWords : public testing::TestWithParam<WordsCase> {};

// The ASSERT stops the test when only one side has a value, so `found` can be read inside the
// branch without checking it again.
TEST_P(AdapterWords, DecideWhichAdapterCountsAndItsVendor) {
    const std::optional<model_host::GpuInfo> info = model_host::_adapter_info(GetParam().names);
    ASSERT_EQ(info.has_value(), GetParam().found.has_value());
    if (info) {
        EXPECT_TRUE(info->available);
        EXPECT_EQ(info->vendor, GetParam().found->first);
        EXPECT_EQ(info->name, GetParam().found->second);
        EXPECT_EQ(info->driver_major, 0);
    }
}

// Words that rule a name out beat vendor words: the Citrix remote display is skipped although it
// says NVIDIA. Between names the first that counts wins, but within one name NVIDIA beats AMD.
// Case is ignored, and spaces around the chosen name are removed.
INSTANTIATE_TEST_SUITE_P(
    Names, AdapterWords,
    testing::Values(
        WordsCase{"OnlyTheBasicAdapter", {"Microsoft Basic Display Adapter"}, std::nullopt},
        WordsCase{"IntegratedListedFirstWins",
                  {"Intel(R) UHD Graphics 630", "NVIDIA GeForce RTX 3060"},
                  std::pair<std::string, std::string>{"intel", "Intel(R) UHD Graphics 630"}},
        WordsCase{"VirtualInAnyCaseIsSkipped",
                  {"NVIDIA GRID VIRTUAL Display", "  AMD Radeon RX 6600  "},
                  std::pair<std::string, std::string>{"amd", "AMD Radeon RX 6600"}},
        WordsCase{"RemoteDisplayIsSkipped", {"Citrix Remote Display Adapter NVIDIA"}, std::nullopt},
        WordsCase{"RadeonWithoutAmd",
                  {"Radeon Pro W6800"},
                  std::pair<std::string, std::string>{"amd", "Radeon Pro W6800"}},
        WordsCase{"NvidiaWordWinsOverAmd",
                  {"AMD host with NVIDIA Quadro"},
                  std::pair<std::string, std::string>{"nvidia", "AMD host with NVIDIA Quadro"}},
        WordsCase{"RtxInAnyCase",
                  {"Some rTx card"},
                  std::pair<std::string, std::string>{"nvidia", "Some rTx card"}},
        WordsCase{"NoAdapterWord", {"Matrox G200eW3", "", "   "}, std::nullopt}),
    [](const auto& param) { return param.param.name; });

// The tool's plain table output and the text to be quoted from it.
struct DriverCase {
    std::string name;
    core::Json table; // null: no nvidia-smi on PATH
    std::string expected;
};

class DriverInfo : public Detection, public testing::WithParamInterface<DriverCase> {};

// The function answers with text in each case, failures included, so the test compares strings and
// expects no exception.
TEST_P(DriverInfo, QuotesTheVersionLinesOrWhyThereAreNone) {
    if (!GetParam().table.is_null()) {
        install_nvidia_smi({{"table", GetParam().table}});
    }
    // The hung case expects "1 с" in its sentence, so the 400 ms set here must be shown rounded
    // up, not as 0.
    model_host::seams::current().child_timeout = 400ms;
    EXPECT_EQ(model_host::_nvidia_driver_info(), GetParam().expected);
}

// Sources are tried in order: matching lines of the output, then standard error, then the exit
// code. Of three matching lines only the first two are quoted, trimmed of spaces and "\r" and
// joined by a line break. Text on standard error is preferred to the code, so exit 6 does not
// appear where there is a message.
INSTANTIATE_TEST_SUITE_P(
    Tables, DriverInfo,
    testing::Values(
        DriverCase{"OneLineWithBoth",
                   {{"stdout", "Mon Mar  3 10:00:00 2025\n+------+\n| NVIDIA-SMI 546.33   "
                               "Driver Version: 546.33   CUDA Version: 12.3     |\n"
                               "|   0  NVIDIA GeForce RTX 3060 |\n"}},
                   "| NVIDIA-SMI 546.33   Driver Version: 546.33   CUDA Version: 12.3     |"},
        DriverCase{"TwoLinesOfThree",
                   {{"stdout", " Driver Version: 1\r\n CUDA Version: 2\r\n Driver Version: 3\n"}},
                   "Driver Version: 1\nCUDA Version: 2"},
        DriverCase{"StandardErrorWhenNoLines",
                   {{"stdout", "nothing\n"}, {"stderr", "  no devices were found \n"}, {"exit", 6}},
                   "no devices were found"},
        DriverCase{"ExitCodeWhenNothingElse", {{"stdout", ""}, {"exit", 9}}, "код 9"},
        DriverCase{"MissingTool", nullptr, "[Errno 2] No such file or directory: 'nvidia-smi'"},
        DriverCase{"HungTool",
                   {{"stdout", "Driver Version: 1\n"}, {"delay_ms", 5000}},
                   "Команда «nvidia-smi» не завершилась за 1 с."}),
    [](const auto& param) { return param.param.name; });

} // namespace
