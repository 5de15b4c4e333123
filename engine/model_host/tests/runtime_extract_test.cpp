#include "model_host/runtime_install.hpp"

#include "case_name.hpp"
#include "model_host/runtime_location.hpp"
#include "model_host_fixture.hpp"
#include "tar_fixture.hpp"
#include "zip_fixture.hpp"

#include <gmock/gmock.h>

namespace {

using test_support::PrintTo;

using model_host_test::read_file;
using model_host_test::write_file;
using test_support::TarMember;
using test_support::ZipMember;

const std::string UNSAFE = "Архив содержит небезопасный путь.";
const std::string SIZE = "Архив программы запуска модели имеет подозрительный размер.";

ZipMember zip_file(const std::string& name, const std::string& data = "data") {
    ZipMember member;
    member.name = name;
    member.data = data;
    return member;
}

ZipMember zip_program(const std::string& name) {
    ZipMember member = zip_file(name, "#!/bin/sh\n");
    member.external_attributes = 0100755u << 16;
    return member;
}

TarMember tar_file(const std::string& name, const std::string& data = "data",
                   unsigned mode = 0644) {
    return TarMember{.name = name, .data = data, .mode = mode};
}

TarMember tar_link(const std::string& name, const std::string& target, char type = '2') {
    return TarMember{.name = name, .type = type, .link = target, .mode = 0777};
}

// One package that the extraction must refuse, as a ZIP or a tar.gz archive.
struct RefusalCase {
    const char* name;
    std::vector<ZipMember> zip{};
    std::vector<TarMember> tar{};
    std::string error{};
    std::optional<std::size_t> cut_at{}; // tar.gz only: the stream ends here
};

class PackageRefusal : public model_host_test::WebTest,
                       public testing::WithParamInterface<RefusalCase> {};

TEST_P(PackageRefusal, LeavesTheInstalledRuntimeAsItWas) {
    const RefusalCase& c = GetParam();
    const std::filesystem::path runtime = model_host::RUNTIME_DIR();
    write_file(runtime / "cpu" / "old" / "llama-server", "old program");
    write_file(runtime / "cpu-previous" / "stale", "left over");
    std::filesystem::path archive;
    if (!c.zip.empty()) {
        archive = folder / "package.zip";
        test_support::write_zip(archive, c.zip);
    } else {
        archive = folder / "package.tar.gz";
        test_support::write_tar_gz(archive, c.tar, c.cut_at);
    }
    try {
        model_host::_extract_runtime_zip(archive, "cpu");
        ADD_FAILURE() << "the package was accepted";
    } catch (const core::Error& failure) {
        EXPECT_EQ(failure.what(), c.error);
    }
    EXPECT_EQ(read_file(runtime / "cpu" / "old" / "llama-server"), "old program");
    EXPECT_FALSE(std::filesystem::exists(runtime / "cpu-pending"));
    EXPECT_EQ(read_file(runtime / "cpu-previous" / "stale"), "left over");
    EXPECT_FALSE(std::filesystem::exists(folder / "escaped"));
}

std::vector<ZipMember> many_zip_entries(std::size_t count) {
    std::vector<ZipMember> members{zip_program("bin/llama-server")};
    for (std::size_t i = 1; i < count; ++i) {
        ZipMember member = zip_file("bin/lib" + std::to_string(i) + ".txt", "");
        member.method = test_support::ZIP_STORED;
        members.push_back(member);
    }
    return members;
}

std::vector<TarMember> many_tar_entries(std::size_t count) {
    std::vector<TarMember> members{tar_file("bin/llama-server", "#!/bin/sh\n", 0755)};
    for (std::size_t i = 1; i < count; ++i) {
        members.push_back(tar_file("bin/lib" + std::to_string(i) + ".txt", ""));
    }
    return members;
}

ZipMember damaged(ZipMember member, bool longer, bool bad_crc) {
    if (longer) {
        member.recorded_size = member.data.size() - 1;
    }
    if (bad_crc) {
        member.recorded_crc = test_support::zip_crc32(member.data) ^ 1u;
    }
    return member;
}

ZipMember declared(const std::string& name, std::uint64_t size) {
    ZipMember member = zip_file(name, "x");
    member.recorded_size = size;
    return member;
}

INSTANTIATE_TEST_SUITE_P(
    Table, PackageRefusal,
    testing::Values(
        RefusalCase{.name = "ZipParentComponent",
                    .zip = {zip_program("bin/llama-server"), zip_file("bin/../../escaped")},
                    .error = UNSAFE},
        RefusalCase{.name = "ZipBackslashParent",
                    .zip = {zip_program("bin/llama-server"), zip_file("..\\escaped")},
                    .error = UNSAFE},
        RefusalCase{.name = "ZipDriveColon", .zip = {zip_file("C:/escaped")}, .error = UNSAFE},
        RefusalCase{.name = "ZipColonInside", .zip = {zip_file("bin/a:b")}, .error = UNSAFE},
        RefusalCase{.name = "ZipLeadingSlash", .zip = {zip_file("/tmp/escaped")}, .error = UNSAFE},
        RefusalCase{.name = "ZipLeadingBackslash", .zip = {zip_file("\\escaped")}, .error = UNSAFE},
        RefusalCase{.name = "ZipNulInName",
                    .zip = {zip_program("bin/llama-server"), zip_file(std::string("bin/a\0b", 7))},
                    .error = UNSAFE},
        RefusalCase{.name = "ZipControlCharacter",
                    .zip = {zip_program("bin/llama-server"), zip_file("bin/a\x1b[2Jb")},
                    .error = UNSAFE},
        RefusalCase{.name = "ZipNotUtf8",
                    .zip = {zip_program("bin/llama-server"), zip_file("bin/\xff.dll")},
                    .error = UNSAFE},
        RefusalCase{.name = "ZipDeviceName",
                    .zip = {zip_program("bin/llama-server"), zip_file("bin/CON.txt")},
                    .error = UNSAFE},
        RefusalCase{.name = "ZipDeviceNameLowerCase",
                    .zip = {zip_program("bin/llama-server"), zip_file("lpt1")},
                    .error = UNSAFE},
        RefusalCase{.name = "ZipTrailingDot",
                    .zip = {zip_program("bin/llama-server"), zip_file("bin./x")},
                    .error = UNSAFE},
        RefusalCase{.name = "ZipTrailingSpace",
                    .zip = {zip_program("bin/llama-server"), zip_file("bin/x ")},
                    .error = UNSAFE},
        RefusalCase{.name = "ZipNamesDifferingOnlyByCase",
                    .zip = {zip_program("bin/llama-server"), zip_file("BIN/other")},
                    .error = UNSAFE},
        RefusalCase{.name = "ZipSameFileTwice",
                    .zip = {zip_program("bin/llama-server"), zip_program("bin/llama-server")},
                    .error = UNSAFE},
        RefusalCase{.name = "ZipFileAndFolderOnOnePath",
                    .zip = {zip_file("bin"), zip_program("bin/llama-server")},
                    .error = UNSAFE},
        RefusalCase{.name = "ZipDataLongerThanDeclared",
                    .zip = {damaged(zip_program("bin/llama-server"), true, false)},
                    .error = "Архив программы запуска модели повреждён: данные файла "
                             "bin/llama-server длиннее, чем указано в оглавлении."},
        RefusalCase{.name = "ZipBadCrc",
                    .zip = {damaged(zip_program("bin/llama-server"), false, true)},
                    .error = "Архив программы запуска модели повреждён: контрольная сумма файла "
                             "bin/llama-server не совпадает."},
        RefusalCase{.name = "Zip4001Entries", .zip = many_zip_entries(4001), .error = SIZE},
        RefusalCase{.name = "ZipDeclaredSizesAboveTheCap",
                    .zip = {zip_program("bin/llama-server"), declared("a", 0xFFFFFFF0u),
                            declared("b", 0xFFFFFFF0u)},
                    .error = SIZE},
        RefusalCase{.name = "ZipWithoutTheProgram",
                    .zip = {zip_file("bin/llama-cli")},
                    .error = "Архив не содержит llama-server."},
        RefusalCase{.name = "TarParentComponent",
                    .tar = {tar_file("bin/llama-server"), tar_file("../escaped")},
                    .error = UNSAFE},
        RefusalCase{.name = "TarPaxPathWithParent",
                    .tar = {tar_file("bin/llama-server"),
                            TarMember{.name = "a/../../escaped", .data = "x", .pax_path = true}},
                    .error = UNSAFE},
        RefusalCase{.name = "TarLinkLeavingTheArchive",
                    .tar = {tar_file("bin/llama-server"), tar_link("bin/libx.so", "../../escaped")},
                    .error = UNSAFE},
        RefusalCase{.name = "TarAbsoluteLink",
                    .tar = {tar_file("bin/llama-server"), tar_link("bin/libx.so", "/etc/passwd")},
                    .error = UNSAFE},
        RefusalCase{.name = "TarDanglingLink",
                    .tar = {tar_file("bin/llama-server"), tar_link("bin/libx.so", "libx.so.0")},
                    .error = UNSAFE},
        RefusalCase{
            .name = "TarLinkLoop",
            .tar = {tar_file("bin/llama-server"), tar_link("bin/a", "b"), tar_link("bin/b", "a")},
            .error = UNSAFE},
        RefusalCase{.name = "TarLinkToAFolder",
                    .tar = {tar_file("bin/llama-server"), tar_link("bin/a", ".")},
                    .error = UNSAFE},
        RefusalCase{
            .name = "TarDeviceEntry",
            .tar = {tar_file("bin/llama-server"), TarMember{.name = "bin/tty", .type = '3'}},
            .error = "Архив программы запуска модели содержит запись неподдерживаемого вида."},
        RefusalCase{
            .name = "TarBadChecksum",
            .tar = {TarMember{.name = "bin/llama-server", .data = "x", .bad_checksum = true}},
            .error = "Архив программы запуска модели повреждён: контрольная сумма заголовка не "
                     "совпадает."},
        RefusalCase{.name = "TarCutShort",
                    .tar = {tar_file("bin/llama-server", std::string(100000, 'p'))},
                    .error = "Архив программы запуска модели повреждён: сжатые данные обрываются.",
                    .cut_at = 200},
        RefusalCase{.name = "TarCaseOnlyDifference",
                    .tar = {tar_file("bin/llama-server"), tar_file("bin/LLAMA-SERVER")},
                    .error = UNSAFE},
        RefusalCase{.name = "Tar4001Entries", .tar = many_tar_entries(4001), .error = SIZE}),
    [](const auto& row) { return row.param.name; });

class PackageInstall : public model_host_test::WebTest {
protected:
    std::filesystem::path runtime() const { return model_host::RUNTIME_DIR(); }
};

TEST_F(PackageInstall, ExactlyFourThousandEntriesInstall) {
    test_support::write_zip(folder / "p.zip", many_zip_entries(4000));
    model_host::_extract_runtime_zip(folder / "p.zip", "vulkan");
    EXPECT_TRUE(std::filesystem::is_regular_file(runtime() / "vulkan" / "bin" / "lib3999.txt"));
    test_support::write_tar_gz(folder / "p.tar.gz", many_tar_entries(4000));
    model_host::_extract_runtime_zip(folder / "p.tar.gz", "cpu");
    EXPECT_TRUE(std::filesystem::is_regular_file(runtime() / "cpu" / "bin" / "lib3999.txt"));
}

TEST_F(PackageInstall, LibrariesAreGatheredBesideTheProgramAndNeverReplaced) {
    test_support::write_zip(folder / "p.zip", {zip_file("libggml-cpu.so", "top"),
                                               zip_program("build/bin/llama-server"),
                                               zip_file("build/bin/libggml-base.so", "beside"),
                                               zip_file("extra/libggml-base.so", "other copy"),
                                               zip_file("README.md", "read me")});
    model_host::_extract_runtime_zip(folder / "p.zip", "cpu");
    const std::filesystem::path bin = runtime() / "cpu" / "build" / "bin";
    EXPECT_EQ(read_file(bin / "libggml-cpu.so"), "top");
    EXPECT_EQ(read_file(runtime() / "cpu" / "libggml-cpu.so"), "top");
    EXPECT_EQ(read_file(bin / "libggml-base.so"), "beside");
    EXPECT_FALSE(std::filesystem::exists(bin / "README.md"));
    const auto program = model_host::locate_runtime("cpu");
    ASSERT_TRUE(program);
    EXPECT_EQ(program->path, bin / "llama-server");
    EXPECT_NE(std::filesystem::status(bin / "llama-server").permissions() &
                  std::filesystem::perms::owner_exec,
              std::filesystem::perms::none);
    EXPECT_EQ(std::filesystem::status(bin / "libggml-base.so").permissions() &
                  std::filesystem::perms::owner_exec,
              std::filesystem::perms::none);
}

TEST_F(PackageInstall, TheUnifiedProgramAloneIsInstalledAndFoundAsUnified) {
    test_support::write_zip(folder / "p.zip", {zip_program("llama")});
    model_host::_extract_runtime_zip(folder / "p.zip", "vulkan");
    const auto program = model_host::locate_runtime("vulkan");
    ASSERT_TRUE(program);
    EXPECT_TRUE(program->unified_cli);
}

TEST_F(PackageInstall, TarLinksBecomeCopiesOfTheirFiles) {
    test_support::write_tar_gz(
        folder / "p.tar.gz", {TarMember{.name = "llama-b9/", .type = '5', .mode = 0755},
                              tar_link("llama-b9/libggml.so", "libggml.so.0"),
                              tar_file("llama-b9/libggml.so.0.9.1", "library bytes", 0755),
                              tar_link("llama-b9/libggml.so.0", "libggml.so.0.9.1"),
                              tar_file("llama-b9/llama-server", "#!/bin/sh\n", 0755),
                              tar_link("llama-b9/llama-server-copy", "llama-b9/llama-server", '1'),
                              TarMember{.name = "llama-b9/" + std::string(120, 'n') + ".txt",
                                        .data = "long",
                                        .gnu_long_name = true}});
    model_host::_extract_runtime_zip(folder / "p.tar.gz", "cpu");
    const std::filesystem::path top = runtime() / "cpu" / "llama-b9";
    for (const char* name : {"libggml.so", "libggml.so.0", "libggml.so.0.9.1"}) {
        EXPECT_FALSE(std::filesystem::is_symlink(top / name)) << name;
        EXPECT_EQ(read_file(top / name), "library bytes") << name;
    }
    EXPECT_EQ(read_file(top / "llama-server-copy"), "#!/bin/sh\n");
    EXPECT_EQ(read_file(top / (std::string(120, 'n') + ".txt")), "long");
    EXPECT_EQ(model_host::locate_runtime("cpu")->path, top / "llama-server");
}

TEST_F(PackageInstall, CudaDependenciesReplaceBesideTheProgramAndTheirFolderGoes) {
    test_support::write_zip(folder / "cuda.zip",
                            {zip_program("llama-server"), zip_file("libcudart.so.12", "old")});
    test_support::write_zip(folder / "cudart.zip", {zip_file("libcudart.so.12", "new"),
                                                    zip_file("sub/libcublas.so.12", "blas")});
    model_host::_extract_runtime_zip(folder / "cuda.zip", "cuda", folder / "cudart.zip");
    EXPECT_EQ(read_file(runtime() / "cuda" / "libcudart.so.12"), "new");
    EXPECT_EQ(read_file(runtime() / "cuda" / "libcublas.so.12"), "blas");
    EXPECT_FALSE(std::filesystem::exists(runtime() / "cuda" / "_cuda_dependencies"));
}

TEST_F(PackageInstall, LeftOverPendingAndPreviousFoldersAreCleared) {
    write_file(runtime() / "cuda-pending" / "half", "interrupted");
    write_file(runtime() / "cuda-previous" / "old", "left over");
    write_file(runtime() / "cuda" / "llama-server", "installed");
    test_support::write_zip(folder / "p.zip", {zip_program("llama-server")});
    model_host::_extract_runtime_zip(folder / "p.zip", "cuda");
    EXPECT_EQ(read_file(runtime() / "cuda" / "llama-server"), "#!/bin/sh\n");
    EXPECT_FALSE(std::filesystem::exists(runtime() / "cuda-pending"));
    EXPECT_FALSE(std::filesystem::exists(runtime() / "cuda-previous"));
}

struct SwapCase {
    const char* name;
    int failing_rename; // 1: the installed folder cannot be moved aside; 2: staging into place
};

class FolderSwap : public PackageInstall, public testing::WithParamInterface<SwapCase> {};

TEST_P(FolderSwap, AFailedRenameLeavesTheInstalledFolderUnderItsName) {
    write_file(runtime() / "cpu" / "llama-server", "installed");
    test_support::write_zip(folder / "p.zip", {zip_program("llama-server")});
    int renames = 0;
    model_host::seams::current().rename = [&](const std::filesystem::path& from,
                                              const std::filesystem::path& to) {
        if (++renames == GetParam().failing_rename) {
            throw core::PermissionError(core::os_error_text(EACCES, from), EACCES);
        }
        std::filesystem::rename(from, to);
    };
    EXPECT_THROW(model_host::_extract_runtime_zip(folder / "p.zip", "cpu"), core::PermissionError);
    EXPECT_EQ(read_file(runtime() / "cpu" / "llama-server"), "installed");
    EXPECT_FALSE(std::filesystem::exists(runtime() / "cpu-pending"));
    EXPECT_FALSE(std::filesystem::exists(runtime() / "cpu-previous"));
}

INSTANTIATE_TEST_SUITE_P(Renames, FolderSwap,
                         testing::Values(SwapCase{"MovingTheInstalledFolderAside", 1},
                                         SwapCase{"MovingTheNewFolderIntoPlace", 2}),
                         [](const auto& row) { return row.param.name; });

TEST(ZipSafe, NotAZipArchiveAndAMissingFile) {
    test_support::TempDir folder;
    write_file(folder / "x.zip", "this is not a zip archive at all");
    EXPECT_THAT([&] { model_host::_extract_zip_safe(folder / "x.zip", folder.path()); },
                testing::ThrowsMessage<core::BadZipFile>(
                    testing::StrEq("Файл x.zip не является архивом ZIP.")));
    EXPECT_THROW(model_host::_extract_zip_safe(folder / "missing.zip", folder.path()),
                 core::FileNotFoundError);
    EXPECT_THROW(model_host::_extract_tar_gz_safe(folder / "x.zip", folder.path()),
                 model_host::TarError);
}

TEST(ZipSafe, TheCapIsInclusive) {
    test_support::TempDir folder;
    test_support::write_zip(folder / "p.zip", {zip_file("a", "12345"), zip_file("b", "678")});
    EXPECT_THAT([&] { model_host::_extract_zip_safe(folder / "p.zip", folder / "x", 7); },
                testing::ThrowsMessage<core::RuntimeError>(testing::StrEq(SIZE)));
    std::filesystem::create_directories(folder / "y");
    model_host::_extract_zip_safe(folder / "p.zip", folder / "y", 8);
    EXPECT_EQ(read_file(folder / "y" / "b"), "678");
}

} // namespace
