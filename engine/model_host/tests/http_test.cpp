/*
 * Checks the HTTP layer against local web servers, most of them speaking HTTPS with certificates
 * from a test authority. Requests must carry the right headers, redirects must keep them, and
 * failures must arrive as fixed sentences under known error types. Smaller tests cover status
 * messages, the form of a digest, file hashing and the reading of JSON answers. The servers record
 * their requests, which lets a test show that nothing was sent at all.
 */
#include "model_host/http.hpp"

#include "case_name.hpp"
#include "model_host_fixture.hpp"

#include <gmock/gmock.h>

namespace {

using test_support::PrintTo;

using model_host_test::WebTest;
using testing::HasSubstr;

// `printed` applies only to the call without a callback; with one, the message must arrive
// whatever its form.
struct StatusCase {
    const char* name;
    std::string message;
    bool printed;
};

class StatusWithoutCallback : public testing::TestWithParam<StatusCase> {};

// The same message goes out twice, first with an empty callback and then with a recorder, and
// standard output is captured separately each time.
TEST_P(StatusWithoutCallback, PrintsReadableLinesOnlyAndSendsEverythingToACallback) {
    const StatusCase& c = GetParam();
    testing::internal::CaptureStdout();
    model_host::_status({}, c.message);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed ? c.message + "\n" : "");

    // With a callback nothing may be printed as well, or the message would appear twice. The
    // recorder must hold exactly this one line, unchanged.
    model_host_test::Recorder recorder;
    testing::internal::CaptureStdout();
    model_host::_status(recorder.callback(), c.message);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(recorder.lines, std::vector<std::string>{c.message});
}

// The bar is what marks a progress line: "@@download|..." is kept off the screen, while
// "@@download a.gguf" is printed like ordinary text.
INSTANTIATE_TEST_SUITE_P(
    Lines, StatusWithoutCallback,
    testing::Values(StatusCase{"ProgressLine", "@@download|a.gguf|10|20", false},
                    StatusCase{"PrefixWithoutBar", "@@download a.gguf", true},
                    StatusCase{"Russian", "Проверка SHA-256: a.gguf...", true}),
    [](const auto& row) { return row.param.name; });

// The samples with a space or a "g" are exactly 64 characters long, so the length alone cannot
// reject them; each character has to be checked. Nothing is trimmed and no "sha256:" prefix is
// removed.
TEST(GoodDigest, SixtyFourHexDigitsOfEitherCaseAndNothingElse) {
    const std::string lower(64, 'a');
    EXPECT_TRUE(model_host::_good_digest(lower));
    EXPECT_TRUE(model_host::_good_digest(std::string(32, 'F') + std::string(32, '9')));
    EXPECT_FALSE(model_host::_good_digest(std::string(63, 'a')));
    EXPECT_FALSE(model_host::_good_digest(std::string(65, 'a')));
    EXPECT_FALSE(model_host::_good_digest(" " + std::string(63, 'a')));
    EXPECT_FALSE(model_host::_good_digest(std::string(63, 'a') + " "));
    EXPECT_FALSE(model_host::_good_digest("sha256:" + lower));
    EXPECT_FALSE(model_host::_good_digest(std::string(63, 'a') + "g"));
}

// The long file is 4194304 + 1 bytes, so a second read returns a single byte. A hash that dropped
// the short last block or took in a whole buffer again would differ.
TEST(Sha256, EmptyFileAndAFileOneByteLongerThanABlock) {
    test_support::TempDir folder;
    model_host_test::write_file(folder / "empty", "");
    EXPECT_EQ(model_host::sha256(folder / "empty"),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // 4194305 bytes of 'a', hashed by an independent tool when the test was written.
    model_host_test::write_file(folder / "long",
                                std::string(model_host::HASH_BLOCK_BYTES + 1, 'a'));
    EXPECT_EQ(model_host::sha256(folder / "long"),
              "acd560a1e1d523c090ab93aed616d154b7b5e8206a153cced729d83f2c7dcfc3");
    EXPECT_THROW(model_host::sha256(folder / "missing"), core::FileNotFoundError);
}

// Uses the HTTPS server that the base fixture provides as `server`, with its certificate from the
// fixture's `authority`.
class Open : public WebTest {};

// The body is read to its end: the second read returns an empty string, which is how a caller sees
// that nothing is left.
TEST_F(Open, SendsTheUserAgentUnlessTheCallerReplacesIt) {
    server->serve("/a", fakes::ok("one"));
    auto response = model_host::_open(server->origin() + "/a");
    EXPECT_EQ(response->status(), 200);
    EXPECT_EQ(response->header("content-length"), "3");
    EXPECT_EQ(response->read(100), "one");
    EXPECT_EQ(response->read(100), "");
    response.reset();
    // The name is in lower case on purpose. It must replace the default User-Agent whatever its
    // case, not be sent beside it.
    model_host::_open(server->origin() + "/a", {{"user-agent", "Other/1"}, {"X-Extra", "1"}});
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("User-Agent"), "Ondrivel-R10");
    EXPECT_EQ(requests[1].header("User-Agent"), "Other/1");
    EXPECT_EQ(requests[1].header("X-Extra"), "1");
}

// The second server shares the authority, so its certificate is accepted and only the redirect is
// tested. The range has to survive it: from byte 2 on, "moved" is "ved", and the status is 206.
TEST_F(Open, FollowsARedirectToAnotherHttpsPortWithTheSameHeaders) {
    fakes::WebServer other(authority.get());
    other.serve("/b", fakes::ok("moved"));
    server->redirect("/a", other.origin() + "/b");
    auto response = model_host::_open(server->origin() + "/a", {{"Range", "bytes=2-"}});
    EXPECT_EQ(response->status(), 206);
    EXPECT_EQ(response->read(100), "ved");
    ASSERT_EQ(other.requests().size(), 1u);
    EXPECT_EQ(other.requests()[0].header("Range"), "bytes=2-");
    EXPECT_EQ(other.requests()[0].header("User-Agent"), "Ondrivel-R10");
}

// The name selects the set-up in the test body, so a new row needs a branch there, unless the
// default address already fails as wanted.
struct RefusalCase {
    const char* name;
    std::string expected;
};

class OpenRefusal : public WebTest, public testing::WithParamInterface<RefusalCase> {};

// The extra servers are started for each case, and the chain of branches then picks the address or
// the answer that must fail. Only OSError is caught, so a failure of another type does not pass.
TEST_P(OpenRefusal, GivesOurOwnSentence) {
    const std::string name = GetParam().name;
    fakes::WebServer plain(nullptr);
    plain.serve("/a", fakes::ok("plain"));
    // A second authority with a folder of its own signs this server's certificate, so the client
    // has no reason to accept it.
    fakes::TestAuthority stranger(folder / "stranger");
    fakes::WebServer untrusted(&stranger);
    untrusted.serve("/a", fakes::ok("x"));
    std::string url = server->origin() + "/a";
    if (name == "RedirectToPlainHttp") {
        server->redirect("/a", plain.origin() + "/a");
    } else if (name == "PlainHttp") {
        url = plain.origin() + "/a";
    } else if (name == "UntrustedCertificate") {
        url = untrusted.origin() + "/a";
    } else if (name == "TooManyRedirects") {
        // The address redirects to itself, so only a limit on the number of redirects can end the
        // request.
        server->redirect("/a", server->origin() + "/a");
    } else if (name == "NotFound") {
        url = server->origin() + "/missing";
    } else if (name == "ServerError") {
        server->serve("/a", fakes::status_reply(500, "boom"));
    } else if (name == "AStatusWithoutWords") {
        server->serve("/a", fakes::status_reply(418, "short and stout"));
    } else if (name == "Stall") {
        // The timeout is shortened before the request is made, so that the stalled server costs
        // 300 ms.
        model_host::seams::current().http_timeout = std::chrono::milliseconds(300);
        server->serve("/a", fakes::faulty("abc", fakes::Fault::stall));
    } else if (name == "NothingListens") {
        url = "https://127.0.0.1:1/a";
    }
    try {
        auto response = model_host::_open(url);
        // The stall comes in the body, after the response may already have been opened, so the
        // timeout might not show until something is read.
        if (name == "Stall") {
            response->read(10);
        }
        ADD_FAILURE() << "no failure";
    } catch (const core::OSError& failure) {
        EXPECT_EQ(failure.what(), GetParam().expected);
        if (name == "Stall") {
            EXPECT_EQ(failure.kind(), "TimeoutError");
        }
    }
    // The refusal must come before the plain address is contacted. An error raised only after the
    // request would already have sent it without encryption.
    if (name == "RedirectToPlainHttp") {
        EXPECT_EQ(plain.request_count(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Transport, OpenRefusal,
    testing::Values(RefusalCase{"RedirectToPlainHttp", "Адрес без HTTPS запрещён."},
                    RefusalCase{"PlainHttp", "Адрес без HTTPS запрещён."},
                    RefusalCase{"UntrustedCertificate", "Сертификат сервера не прошёл проверку."},
                    RefusalCase{"TooManyRedirects", "Слишком много перенаправлений."},
                    RefusalCase{"NotFound", "HTTP 404: не найдено."},
                    RefusalCase{"ServerError", "HTTP 500: внутренняя ошибка сервера."},
                    RefusalCase{"AStatusWithoutWords", "HTTP 418."},
                    RefusalCase{"Stall", "Сервер не ответил вовремя."},
                    RefusalCase{"NothingListens", "Нет соединения с сервером."}),
    [](const auto& row) { return row.param.name; });

// Sent as it is, the line break would end the X header and begin a Host header of its own. The
// count of 0 shows that the check runs before anything reaches the server.
TEST_F(Open, AHeaderWithALineBreakIsRefusedBeforeSending) {
    EXPECT_THROW(model_host::_open(server->origin() + "/a", {{"X", "a\r\nHost: evil"}}),
                 core::ValueError);
    EXPECT_EQ(server->request_count(), 0u);
}

// The good answer is dumped again to show that it was parsed as a whole, with an array at the top
// level.
TEST_F(Open, JsonDocumentsAndASentenceForAnythingElse) {
    server->serve("/list", fakes::ok(R"([{"assets":[]},1])"));
    EXPECT_EQ(model_host::_json_from_url(server->origin() + "/list").dump(),
              R"([{"assets":[]},1])");
    // The three bodies are a page that is no JSON, arrays nested 100 deep and an object that
    // breaks off. The second is well formed, so its refusal comes from a limit on depth. All share
    // one sentence.
    for (const std::string& body :
         {std::string("<html>"), std::string(100, '[') + std::string(100, ']'),
          std::string("{\"a\":")}) {
        server->serve("/bad", fakes::ok(body));
        try {
            model_host::_json_from_url(server->origin() + "/bad");
            ADD_FAILURE() << body;
        } catch (const core::JSONDecodeError& failure) {
            EXPECT_STREQ(failure.what(),
                         "Сервер прислал ответ, который не является документом JSON.");
        }
    }
}

} // namespace
