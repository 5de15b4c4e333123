/*
 * Runs download_verified against local web servers and checks what it returns, reports and leaves
 * on disk. Most rules are rows of one table: a row seeds the target and ".part" files, may change
 * the server's reply, and states the expected error, request count, files and first progress line.
 * A single parameterised body plays each row in that order. Separate tests then cover the timing
 * of progress lines, a body of unknown length, the cause kept inside a transfer error, and a
 * ".part" path that is a symbolic link.
 */
#include "model_host/download.hpp"

#include "case_name.hpp"
#include "model_host_fixture.hpp"

#include <gmock/gmock.h>

#include <functional>
#include <regex>

namespace {

using test_support::PrintTo;

using model_host_test::pattern;
using model_host_test::read_file;
using model_host_test::write_file;

// The sizes, caps and offsets in the table are worked out from these 300000 bytes, so changing the
// length means recalculating the rows.
const std::string FILE_BYTES = pattern(300000);

// Raised by a progress callback that stands in for the engine's cancellation.
ONDRIVEL_ERROR_KIND(TestCancelled, core::RuntimeError);

// Where a file is expected after the call.
enum class Left { absent, whole, untouched, prefix };

// The defaults describe a plain download that succeeds with one request, and a row names only what
// differs. Designated initialisers must follow the declaration order, so moving a field can stop
// the rows from compiling.
struct DownloadCase {
    const char* name = "";
    std::optional<std::string> target{};  // content at the target before the call
    std::optional<std::string> partial{}; // content of the ".part" file before the call
    std::function<void(fakes::WebServer&, fakes::WebServer& other)> arrange{};
    std::string url = "/file.bin";       // a path on the server, or a whole address
    std::optional<std::string> digest{}; // default: FILE_BYTES's digest
    // The default is 3 GiB, far above the file, so the cap matters only in rows that lower it. A
    // cap of 300000 accepts the file and 299999 refuses it once its size is announced. With 99999
    // the 100000-byte partial is already too large: it is deleted and no request is made.
    std::uint64_t max_bytes = 3221225472;
    std::optional<std::uint64_t> free_space{};
    int cancel_at_line = 0; // the progress line (1-based) whose callback raises
    // Expected:
    std::string error{};               // empty: success
    Left partial_after = Left::absent; // prefix: a non-empty prefix of FILE_BYTES
    // Counts both servers together, so a followed redirect to the second one gives 2 and an early
    // refusal gives 0.
    std::size_t requests = 1;
    std::string first_line{};      // the first progress line, when set
    // When this is false and an error is expected, the target must be absent, even if the row had
    // put an old one there.
    bool target_untouched = false; // a refusal that leaves the old target
};

class Download : public model_host_test::WebTest,
                 public testing::WithParamInterface<DownloadCase> {};

// The order matters: the files and the server's reply must be in place before the call, and the
// checks read only what the call left behind.
TEST_P(Download, FollowsTheRules) {
    const DownloadCase& c = GetParam();
    const std::filesystem::path target = folder / "store" / "file.bin";
    const std::filesystem::path partial = model_host::partial_path(target);
    EXPECT_EQ(partial.filename(), "file.bin.part");
    if (c.target) {
        write_file(target, *c.target);
    }
    if (c.partial) {
        write_file(partial, *c.partial);
    }
    // A second server has an origin of its own, which lets a row redirect from one port to
    // another.
    fakes::WebServer other(authority.get());
    server->serve("/file.bin", fakes::ok(FILE_BYTES));
    // Runs after the default reply is set, so a row can put its own reply at the same path.
    if (c.arrange) {
        c.arrange(*server, other);
    }
    // The limit is tested to the byte. With 100000 bytes already held, 200000 remain, and
    // 209715200 (200 MiB) must stay free on top. So 209715200 + 199999 is refused and 209715200 +
    // 200000 is enough.
    if (c.free_space) {
        model_host::seams::current().free_space = [&](const std::filesystem::path&) {
            return *c.free_space;
        };
    }
    // Long enough to outlast the pauses between blocks in the rows, at most 300 ms, yet short
    // enough that the stalled transfer fails quickly.
    model_host::seams::current().http_timeout = std::chrono::milliseconds(1500);
    std::vector<std::string> lines;
    const auto progress = [&](const std::string& line) {
        lines.push_back(line);
        // The line is stored before the comparison, so the size is already the 1-based number of
        // this line. The default 0 never matches.
        if (static_cast<int>(lines.size()) == c.cancel_at_line) {
            throw TestCancelled("cancelled");
        }
    };
    // A row that needs a foreign scheme or port gives the whole address, since the server's own
    // origin is known only at run time.
    const std::string url = c.url.starts_with("/") ? server->origin() + c.url : c.url;
    const std::string digest = c.digest.value_or(model_host_test::digest_of(FILE_BYTES));
    std::string error;
    try {
        // Only core::Error is turned into text for comparison. Another kind of exception escapes
        // and fails the test.
        model_host::download_verified(url, target, digest, progress, {.max_bytes = c.max_bytes});
    } catch (const core::Error& failure) {
        error = failure.what();
    }
    // The whole message is compared, so its exact wording is part of what the rows fix.
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(server->request_count() + other.request_count(), c.requests);
    // A refused address or digest must not even create the store folder. Rows that seed a file are
    // left out, because write_file has already put it in that folder.
    if (c.error == "Загрузка разрешена только по HTTPS с корректным SHA-256." && !c.target &&
        !c.partial) {
        EXPECT_FALSE(std::filesystem::exists(target.parent_path()));
    }
    // A success with no request can only come from a target that already matched, and it has a
    // closing line of its own.
    if (c.error.empty()) {
        EXPECT_EQ(read_file(target), FILE_BYTES);
        EXPECT_EQ(lines.back(), c.requests == 0
                                    ? "SHA-256 OK: file.bin (повторная загрузка не нужна)"
                                    : "Файл готов, SHA-256 OK: file.bin");
    } else if (c.target_untouched) {
        EXPECT_EQ(read_file(target), c.target.value_or(""));
    } else {
        // Covers failures after the old target was given up: a stale file must not remain where a
        // verified one is expected.
        EXPECT_FALSE(std::filesystem::exists(target));
    }
    switch (c.partial_after) {
    case Left::absent:
        // Holds after a success too, when no ".part" file may be left over.
        EXPECT_FALSE(std::filesystem::exists(partial));
        break;
    case Left::whole:
        EXPECT_EQ(read_file(partial), FILE_BYTES);
        break;
    case Left::untouched:
        EXPECT_EQ(read_file(partial), c.partial.value_or(""));
        break;
    // The kept bytes must be the true beginning of the file, or a later resume would append to
    // wrong data and fail the digest.
    case Left::prefix: {
        const std::string held = read_file(partial);
        EXPECT_FALSE(held.empty());
        EXPECT_LT(held.size(), FILE_BYTES.size());
        EXPECT_EQ(held, FILE_BYTES.substr(0, held.size()));
        break;
    }
    }
    if (!c.first_line.empty()) {
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), c.first_line);
    }
}

// A real prefix, so resuming at byte 100000 gives the right digest. It must stay below FILE_BYTES,
// because globals in one source file are initialised in order of definition.
const std::string PARTIAL = FILE_BYTES.substr(0, 100000);

// Each row's name becomes part of the test's name, so it must be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Rules, Download,
    testing::Values(
        DownloadCase{.name = "CachedTargetNeedsNoRequest",
                     .target = FILE_BYTES,
                     .requests = 0,
                     .first_line = "SHA-256 OK: file.bin (повторная загрузка не нужна)"},
        DownloadCase{.name = "FreshDownload", .first_line = "@@download|file.bin|0|300000"},
        DownloadCase{.name = "StaleTargetIsReplaced", .target = "old content"},
        DownloadCase{.name = "ResumesFromThePartialFile",
                     .partial = PARTIAL,
                     .first_line = "@@download|file.bin|100000|300000"},
        DownloadCase{.name = "RestartsWhenTheServerIgnoresTheRange",
                     .partial = "garbage that is not the file's start",
                     .arrange =
                         [](fakes::WebServer& server, fakes::WebServer&) {
                             fakes::Reply reply = fakes::ok(FILE_BYTES);
                             // The server answers the range request with the whole file. The first
                             // line therefore starts at 0, and the garbage must be dropped, since
                             // keeping it would spoil the digest.
                             reply.ranges = false;
                             server.serve("/file.bin", reply);
                         },
                     .first_line = "@@download|file.bin|0|300000"},
        DownloadCase{.name = "ResumesAcrossARedirectToAnotherPort",
                     .partial = PARTIAL,
                     .arrange =
                         [](fakes::WebServer& server, fakes::WebServer& other) {
                             other.serve("/cdn/file.bin", fakes::ok(FILE_BYTES));
                             // The first line still starts at 100000, which shows that the range
                             // request survives the change of server.
                             server.redirect("/file.bin", other.origin() + "/cdn/file.bin");
                         },
                     .requests = 2,
                     .first_line = "@@download|file.bin|100000|300000"},
        DownloadCase{.name = "UpperCaseDigest",
                     .digest =
                         [] {
                             std::string digest = model_host_test::digest_of(FILE_BYTES);
                             for (char& ch : digest) {
                                 // Subtracting 32 turns an ASCII lower-case letter into its
                                 // capital, 'a' (97) into 'A' (65), and digits stay as they are.
                                 // The row succeeds, so the digest's letter case must not matter.
                                 ch = ch >= 'a' && ch <= 'f' ? static_cast<char>(ch - 32) : ch;
                             }
                             return digest;
                         }()},
        DownloadCase{.name = "NoContentLength",
                     .arrange =
                         [](fakes::WebServer& server, fakes::WebServer&) {
                             // With no announced size, the total in the machine-readable line is
                             // given as 0.
                             server.serve("/file.bin",
                                          fakes::faulty(FILE_BYTES, fakes::Fault::no_length));
                         },
                     .first_line = "@@download|file.bin|0|0"},
        DownloadCase{.name = "BodyLongerThanAnnouncedIsCut",
                     .arrange =
                         [](fakes::WebServer& server, fakes::WebServer&) {
                             // Bytes past the announced length must not reach the file. The row
                             // expects success with exactly FILE_BYTES.
                             server.serve("/file.bin",
                                          fakes::faulty(FILE_BYTES, fakes::Fault::long_body));
                         }},
        DownloadCase{.name = "PlainHttpRefusedBeforeAnything",
                     .partial = PARTIAL,
                     .url = "http://127.0.0.1:1/file.bin",
                     .error = "Загрузка разрешена только по HTTPS с корректным SHA-256.",
                     .partial_after = Left::untouched,
                     .requests = 0},
        DownloadCase{.name = "CapitalSchemeRefused",
                     .url = "HTTPS://127.0.0.1:1/file.bin",
                     .error = "Загрузка разрешена только по HTTPS с корректным SHA-256.",
                     .requests = 0},
        DownloadCase{.name = "ShortDigestRefused",
                     .target = "old content",
                     .digest = std::string(63, 'a'),
                     .error = "Загрузка разрешена только по HTTPS с корректным SHA-256.",
                     .requests = 0,
                     .target_untouched = true},
        DownloadCase{.name = "StaleTargetGoesEvenWhenTheDownloadFails",
                     .target = "old content",
                     .url = "/missing.bin",
                     .error = "Не удалось загрузить file.bin: HTTP 404: не найдено."},
        DownloadCase{.name = "ShortTransferKeepsThePartial",
                     .arrange =
                         [](fakes::WebServer& server, fakes::WebServer&) {
                             // The announced length is what reveals the loss: the connection ends
                             // early, and the bytes received so far stay for a resume.
                             server.serve(
                                 "/file.bin",
                                 fakes::faulty(FILE_BYTES, fakes::Fault::short_body, 120000));
                         },
                     .error = "Скачивание оборвалось; частичный файл сохранён.",
                     .partial_after = Left::prefix},
        DownloadCase{.name = "ResetKeepsThePartial",
                     .arrange =
                         [](fakes::WebServer& server, fakes::WebServer&) {
                             fakes::Reply reply =
                                 fakes::faulty(FILE_BYTES, fakes::Fault::reset, 150000);
                             // A reset can discard data the client has not read yet. Small blocks
                             // with pauses give it time to store some first, so the partial is not
                             // empty.
                             reply.chunk_bytes = 50000;
                             reply.chunk_pause = std::chrono::milliseconds(50);
                             server.serve("/file.bin", reply);
                         },
                     .error = "Соединение с сервером прервано.",
                     .partial_after = Left::prefix},
        DownloadCase{.name = "SilenceAfterSomeBytesTimesOut",
                     .arrange =
                         [](fakes::WebServer& server, fakes::WebServer&) {
                             // The connection stays open but silent, so it is the 1500 ms timeout
                             // that ends the wait.
                             server.serve("/file.bin",
                                          fakes::faulty(FILE_BYTES, fakes::Fault::stall, 70000));
                         },
                     .error = "Сервер не ответил вовремя.",
                     .partial_after = Left::prefix},
        DownloadCase{.name = "DigestMismatchDeletesThePartial",
                     .digest = std::string(64, 'a'),
                     .error = "SHA-256 не совпал: file.bin. Файл отброшен."},
        DownloadCase{.name = "FreeSpaceRefusal",
                     .partial = PARTIAL,
                     .free_space = 209715200 + 199999,
                     .error = "Недостаточно свободного места для загрузки модели.",
                     .partial_after = Left::untouched},
        DownloadCase{
            .name = "FreeSpaceJustEnough", .partial = PARTIAL, .free_space = 209715200 + 200000},
        DownloadCase{.name = "AnnouncedSizeAboveTheCap",
                     .partial = PARTIAL,
                     .max_bytes = 299999,
                     .error = "Загружаемый файл превышает ожидаемый размер.",
                     .partial_after = Left::untouched},
        DownloadCase{.name = "CapEqualToTheSizeIsAccepted", .max_bytes = 300000},
        DownloadCase{.name = "LeftoverPartialAboveTheCap",
                     .partial = PARTIAL,
                     .max_bytes = 99999,
                     .error = "Незавершённая загрузка превышает допустимый размер.",
                     .requests = 0},
        DownloadCase{.name = "UnannouncedBodyAboveTheCap",
                     .arrange =
                         [](fakes::WebServer& server, fakes::WebServer&) {
                             fakes::Reply reply =
                                 fakes::faulty(FILE_BYTES, fakes::Fault::no_length);
                             // Without a length the cap can act only as bytes arrive. Two blocks
                             // make 80000, within the cap of 100000, and a third would make
                             // 120000. The pauses let the early blocks be stored before the
                             // refusal, and they are kept.
                             reply.chunk_bytes = 40000;
                             reply.chunk_pause = std::chrono::milliseconds(250);
                             server.serve("/file.bin", reply);
                         },
                     .max_bytes = 100000,
                     .error = "Загрузка превышает допустимый размер.",
                     .partial_after = Left::prefix},
        DownloadCase{.name = "RedirectToPlainHttpRefused",
                     .partial = PARTIAL,
                     .arrange =
                         [](fakes::WebServer& server, fakes::WebServer&) {
                             // The request count stays at 1: the plain address is refused from the
                             // redirect itself, before the partial file is changed.
                             server.redirect("/file.bin", "http://127.0.0.1:1/file.bin");
                         },
                     .error = "Не удалось загрузить file.bin: Адрес без HTTPS запрещён.",
                     .partial_after = Left::untouched},
        DownloadCase{.name = "WrongContentRange",
                     .partial = PARTIAL,
                     .arrange =
                         [](fakes::WebServer& server, fakes::WebServer&) {
                             // Appending a range that starts elsewhere would corrupt the file, so
                             // the reply is refused and the partial keeps its old bytes.
                             server.serve(
                                 "/file.bin",
                                 fakes::faulty(FILE_BYTES, fakes::Fault::wrong_content_range));
                         },
                     .error = "Сервер прислал неправильный Content-Range.",
                     .partial_after = Left::untouched},
        DownloadCase{
            .name = "CompletePartialAndARefusedRange",
            .partial = FILE_BYTES,
            .error = "Не удалось загрузить file.bin: HTTP 416: запрошенная часть файла недоступна.",
            .partial_after = Left::whole},
        DownloadCase{.name = "NotFound",
                     .url = "/missing.bin",
                     .error = "Не удалось загрузить file.bin: HTTP 404: не найдено."},
        DownloadCase{.name = "CancelKeepsThePartial",
                     .arrange =
                         [](fakes::WebServer& server, fakes::WebServer&) {
                             fakes::Reply reply = fakes::ok(FILE_BYTES);
                             // The first line comes before the data and the second with the first
                             // stored block, where the callback throws. The 300 ms pauses keep
                             // most of the body unsent at that moment. The exception must come out
                             // with its own text, not wrapped as a transfer error.
                             reply.chunk_bytes = 50000;
                             reply.chunk_pause = std::chrono::milliseconds(300);
                             server.serve("/file.bin", reply);
                         },
                     .cancel_at_line = 2,
                     .error = "cancelled",
                     .partial_after = Left::prefix}),
    [](const auto& row) { return row.param.name; });

// Fixes both the content and the order of the progress lines, using a replaced clock so the result
// does not depend on network speed.
TEST_F(Download, ReportsReadableProgressAtMostEveryInterval) {
    const std::string body = pattern(3000000);
    fakes::Reply reply = fakes::ok(body);
    reply.chunk_bytes = 250000;
    server->serve("/big.gguf", reply);
    // A clock that stands still: only the first block is reported between the lines
    // before and after the transfer.
    model_host::seams::current().monotonic_seconds = [] { return 5.0; };
    model_host_test::Recorder still;
    model_host::download_verified(server->origin() + "/big.gguf", folder / "a" / "big.gguf",
                                  model_host_test::digest_of(body), still.callback());
    // The six are the start, a pair for the first block, the final count, the digest check and the
    // closing line. ASSERT stops here because the indexes below need all of them.
    ASSERT_EQ(still.lines.size(), 6u);
    EXPECT_EQ(still.lines[0], "@@download|big.gguf|0|3000000");
    // How many bytes the first read brings depends on the network, so the count is matched as any
    // number.
    EXPECT_TRUE(
        std::regex_match(still.lines[1], std::regex(R"(@@download\|big\.gguf\|\d+\|3000000)")))
        << still.lines[1];
    EXPECT_TRUE(std::regex_match(still.lines[2], std::regex(R"(big\.gguf: \d МБ / 3 МБ \(\d+%\))")))
        << still.lines[2];
    EXPECT_EQ(still.lines[3], "@@download|big.gguf|3000000|3000000");
    EXPECT_EQ(still.lines[4], "Проверка SHA-256: big.gguf...");
    EXPECT_EQ(still.lines[5], "Файл готов, SHA-256 OK: big.gguf");

    // A clock that jumps past the interval at every block: every block is reported as a
    // pair, the machine line first.
    double now = 0.0;
    // Time advances with every reading of the clock and not by itself, so no real waiting is
    // needed.
    model_host::seams::current().monotonic_seconds = [&] { return now += 0.35; };
    model_host_test::Recorder moving;
    // Another folder, because the file from the first run would be found valid and nothing would
    // be transferred.
    model_host::download_verified(server->origin() + "/big.gguf", folder / "b" / "big.gguf",
                                  model_host_test::digest_of(body), moving.callback());
    const std::vector<std::string>& lines = moving.lines;
    ASSERT_GE(lines.size(), 6u);
    // Skips the start line at the front and the three closing lines at the end. With 8 lines it
    // checks the pairs at 1 and 3, then stops at 5 because 5 + 3 is not below 8.
    for (std::size_t i = 1; i + 3 < lines.size(); i += 2) {
        EXPECT_TRUE(lines[i].starts_with("@@download|big.gguf|")) << lines[i];
        EXPECT_TRUE(lines[i + 1].starts_with("big.gguf: ")) << lines[i + 1];
    }
    // Counted from the end because the number of blocks varies. The last block's readable line
    // stands just before the final machine line, and it must already show 100%.
    EXPECT_EQ(lines[lines.size() - 3], "@@download|big.gguf|3000000|3000000");
    EXPECT_EQ(lines[lines.size() - 4], "big.gguf: 3 МБ / 3 МБ (100%)");
}

TEST_F(Download, WithoutALengthTheReadableLineHasNoTotal) {
    server->serve("/a.bin", fakes::faulty("12345", fakes::Fault::no_length));
    model_host_test::Recorder recorder;
    model_host::download_verified(server->origin() + "/a.bin", folder / "a.bin",
                                  model_host_test::digest_of("12345"), recorder.callback());
    // Contains compares whole lines, so a trailing total or percentage would fail. Five bytes
    // round down to 0.
    EXPECT_THAT(recorder.lines, testing::Contains("a.bin: 0 МБ"));
}

TEST_F(Download, TheTransferErrorKeepsItsCauseAndTheFolderIsCreated) {
    const std::filesystem::path target = folder / "new" / "deeper" / "x.bin";
    try {
        // The digest has the right shape, 64 hexadecimal digits, so the call gets past the
        // argument check and fails on the missing page.
        model_host::download_verified(server->origin() + "/none", target, std::string(64, 'b'));
        FAIL();
    } catch (const core::RuntimeError& failure) {
        // Rethrowing an empty exception pointer is undefined behaviour, so the test must stop here
        // if there is no cause.
        ASSERT_TRUE(failure.cause());
        EXPECT_THROW(std::rethrow_exception(failure.cause()), model_host::HTTPError);
    }
    // The missing parent folders are created even though the transfer then fails.
    EXPECT_TRUE(std::filesystem::is_directory(target.parent_path()));
}

} // namespace

namespace {

// Opening the link as an ordinary file would write the download into whatever it points to. The
// call must raise an error, leaving the linked file as it was.
TEST_F(Download, APartialFileThatIsALinkIsNeverWrittenThrough) {
    server->serve("/file.bin", fakes::ok(FILE_BYTES));
    const std::filesystem::path target = folder / "store" / "file.bin";
    write_file(folder / "victim", "someone else's file");
    // The folder has to be made by hand, since a link cannot be created in a folder that does not
    // exist.
    std::filesystem::create_directories(target.parent_path());
    std::filesystem::create_symlink(folder / "victim", model_host::partial_path(target));
    EXPECT_THROW(model_host::download_verified(server->origin() + "/file.bin", target,
                                               model_host_test::digest_of(FILE_BYTES)),
                 core::OSError);
    EXPECT_EQ(read_file(folder / "victim"), "someone else's file");
    // The link must not be moved into the target's place either.
    EXPECT_FALSE(std::filesystem::exists(target));
}

} // namespace
