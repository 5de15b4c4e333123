#include "proof_pass/exchange.hpp"
#include "proof_pass/rules.hpp"
#include "test_cases.hpp"

#include "fake_llama_server.hpp"

#include "case_name.hpp"
#include "core/errors.hpp"
#include "core/utf8.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstdlib>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using test_support::PrintTo;

using core::Json;
using proof_pass::LocalCheckError;
using proof_pass_tests::CaseName;
using test_support::FakeLlamaServer;

constexpr const char* CONTACT = "Не удалось связаться с локальным ИИ: ";

// ---- validate_local_url

struct UrlCase {
    const char* name;
    const char* url;
    const char* result; // nullptr: refused with `message`
    const char* message = nullptr;
};

constexpr const char* NOT_LOCAL =
    "Для приватности ИИ-сервер должен быть локальным: http://127.0.0.1:18191";
constexpr const char* BAD_ADDRESS = "Недопустимый адрес ИИ-сервера. Укажите http://127.0.0.1:18191";
constexpr const char* NO_PORT = "Укажите порт локального сервера.";

class ValidateLocalUrl : public testing::TestWithParam<UrlCase> {};

TEST_P(ValidateLocalUrl, GivesTheBaseFormOrTheFirstRefusal) {
    const UrlCase& c = GetParam();
    if (c.result != nullptr) {
        EXPECT_EQ(proof_pass::validate_local_url(c.url), c.result);
        return;
    }
    try {
        proof_pass::validate_local_url(c.url);
        FAIL() << "accepted";
    } catch (const LocalCheckError& refused) {
        EXPECT_STREQ(refused.what(), c.message);
        EXPECT_EQ(refused.kind(), "LocalCheckError");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, ValidateLocalUrl,
    testing::Values(UrlCase{"v1_slash", "http://127.0.0.1:18191/v1/", "http://127.0.0.1:18191"},
                    UrlCase{"slash", "http://127.0.0.1:18191/", "http://127.0.0.1:18191"},
                    UrlCase{"ipv6", "http://[::1]:18193", "http://[::1]:18193"},
                    UrlCase{"localhost", "http://localhost:18192", "http://localhost:18192"},
                    UrlCase{"capitals_kept", "HTTP://LOCALHOST:18192/v1", "HTTP://LOCALHOST:18192"},
                    UrlCase{"leading_zero_port", "http://127.0.0.1:018191",
                            "http://127.0.0.1:018191"},
                    UrlCase{"https", "https://127.0.0.1:18191", nullptr, NOT_LOCAL},
                    UrlCase{"other_loopback", "http://127.0.0.2:18191", nullptr, NOT_LOCAL},
                    UrlCase{"lan", "http://192.168.1.5:18191", nullptr, NOT_LOCAL},
                    UrlCase{"any_address", "http://0.0.0.0:18191", nullptr, NOT_LOCAL},
                    UrlCase{"empty", "", nullptr, NOT_LOCAL},
                    UrlCase{"no_scheme", "127.0.0.1:18191", nullptr, NOT_LOCAL},
                    UrlCase{"host_alias", "http://localhost.localdomain:18191", nullptr, NOT_LOCAL},
                    UrlCase{"bracketed_ipv4", "http://[127.0.0.1]:18191", nullptr, NOT_LOCAL},
                    UrlCase{"unclosed_bracket", "http://[::1:18191", nullptr, NOT_LOCAL},
                    UrlCase{"privacy_before_user", "https://user@127.0.0.1", nullptr, NOT_LOCAL},
                    UrlCase{"user", "http://user@127.0.0.1:18191", nullptr, BAD_ADDRESS},
                    UrlCase{"empty_user", "http://@127.0.0.1:18191", nullptr, BAD_ADDRESS},
                    UrlCase{"password", "http://user:secret@127.0.0.1:18191", nullptr, BAD_ADDRESS},
                    UrlCase{"chat_path", "http://127.0.0.1:18191/v1/chat", nullptr, BAD_ADDRESS},
                    UrlCase{"query", "http://127.0.0.1:18191?x=1", nullptr, BAD_ADDRESS},
                    UrlCase{"empty_query", "http://127.0.0.1:18191?", nullptr, BAD_ADDRESS},
                    UrlCase{"fragment", "http://127.0.0.1:18191#top", nullptr, BAD_ADDRESS},
                    UrlCase{"address_before_port", "http://user@127.0.0.1", nullptr, BAD_ADDRESS},
                    UrlCase{"no_port", "http://127.0.0.1", nullptr, NO_PORT},
                    UrlCase{"empty_port", "http://127.0.0.1:", nullptr, NO_PORT},
                    UrlCase{"port_zero", "http://127.0.0.1:0", nullptr, NO_PORT},
                    UrlCase{"port_too_large", "http://127.0.0.1:70000", nullptr, NO_PORT},
                    UrlCase{"port_not_a_number", "http://127.0.0.1:80a", nullptr, NO_PORT},
                    UrlCase{"ipv6_without_port", "http://[::1]", nullptr, NO_PORT}),
    CaseName{});

// ---- _request_json against the fake server

// A TCP port on 127.0.0.1 that nothing listens on (bound once, then closed).
int closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// A chat request body whose title the fake server keys its scripted answer by.
Json keyed_payload(const std::string& title) {
    Json user = Json::object();
    user["текущий_титр_для_проверки"] = title;
    Json message = Json::object();
    message["role"] = "user";
    message["content"] = user.dump();
    return Json{{"messages", Json::array({message})}};
}

struct ExchangeCase {
    const char* name;
    const char* step;            // the fake server's scripted answer, JSON
    const char* message;         // the whole text the user reads
    const char* cause = "";      // the kind of the kept cause, when checked
    const char* cause_says = ""; // what the cause's own words (the log's) hold
    long timeout = 100;
};

// Whether a text has a Latin letter: the user's sentences about the exchange carry none of
// the HTTP client's or the parser's English words.
bool has_latin(const std::string& text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

// Checks a failure of the exchange: its exact sentence, and the cause kept for the log.
void expect_failure(const LocalCheckError& failure, const ExchangeCase& c) {
    EXPECT_EQ(std::string(failure.what()), c.message);
    if (*c.cause == '\0') {
        return;
    }
    ASSERT_TRUE(failure.cause());
    try {
        std::rethrow_exception(failure.cause());
    } catch (const core::Error& cause) {
        EXPECT_EQ(cause.kind(), c.cause);
        EXPECT_NE(std::string(cause.what()).find(c.cause_says), std::string::npos) << cause.what();
    }
}

class RequestJson : public testing::TestWithParam<ExchangeCase> {
protected:
    static void SetUpTestSuite() {
        Json answers = Json::object();
        for (const ExchangeCase& c : cases()) {
            answers[c.name] = Json::parse(c.step);
        }
        s_server = std::make_unique<FakeLlamaServer>(proof_pass_tests::fake_server_program(),
                                                     Json{{"load_ms", 0}, {"answers", answers}});
    }
    static void TearDownTestSuite() { s_server.reset(); }

public:
    static std::vector<ExchangeCase> cases();
    static std::unique_ptr<FakeLlamaServer> s_server;
};

std::unique_ptr<FakeLlamaServer> RequestJson::s_server;

constexpr const char* NOT_JSON =
    "Не удалось связаться с локальным ИИ: ответ сервера модели не читается как JSON.";

std::vector<ExchangeCase> RequestJson::cases() {
    return {
        {"status_500",
         R"({"status": 500, "body": "{\"error\":{\"code\":500,\"message\":\"boom\",\"type\":\"server_error\"}}"})",
         "Не удалось связаться с локальным ИИ: HTTP 500 Internal Server Error: boom", "OSError",
         "HTTP 500"},
        {"status_400_plain", R"({"status": 400, "body": "not json"})",
         "Не удалось связаться с локальным ИИ: HTTP 400 Bad Request"},
        {"redirect_not_followed",
         R"({"status": 302, "headers": {"Location": "http://127.0.0.1:9/elsewhere"}, "body": ""})",
         "Не удалось связаться с локальным ИИ: HTTP 302 Found"},
        {"list", R"({"status": 200, "body": "[1, 2]"})", "ИИ-сервер вернул неожиданный тип JSON."},
        {"number", R"({"status": 200, "body": "7"})", "ИИ-сервер вернул неожиданный тип JSON."},
        {"text", R"({"status": 200, "body": "\"x\""})", "ИИ-сервер вернул неожиданный тип JSON."},
        {"not_json", R"({"status": 200, "body": "hello"})", NOT_JSON, "JSONDecodeError"},
        {"byte_order_mark", R"({"status": 200, "body": "\ufeff{}"})", NOT_JSON, "JSONDecodeError",
         "BOM"},
        {"invalid_utf8", R"({"status": 200, "body_latin1": "{\"a\": \"\u00ff\"}"})",
         "Не удалось связаться с локальным ИИ: ответ сервера модели не в кодировке UTF-8.",
         "UnicodeDecodeError", "utf-8"},
        {"huge", R"({"huge_bytes": 4000001})",
         "Не удалось связаться с локальным ИИ: ответ сервера больше 4000000 байт"},
        {"huge_chunked", R"({"huge_bytes": 4000001, "chunked": true})",
         "Не удалось связаться с локальным ИИ: ответ сервера больше 4000000 байт"},
    };
}

TEST_P(RequestJson, WrapsEveryFailureOfTheExchange) {
    const ExchangeCase& c = GetParam();
    try {
        proof_pass::_request_json(s_server->base_url() + "/v1/chat/completions",
                                  keyed_payload(c.name), c.timeout);
        FAIL() << "no failure";
    } catch (const LocalCheckError& failure) {
        expect_failure(failure, c);
    }
}

INSTANTIATE_TEST_SUITE_P(Replies, RequestJson, testing::ValuesIn(RequestJson::cases()), CaseName{});

TEST_F(RequestJson, ReadsAnAnswerExactlyAtTheSizeLimit) {
    Json answers = Json::object();
    answers["at_limit"] = Json{{"huge_bytes", 4000000}};
    FakeLlamaServer server(proof_pass_tests::fake_server_program(),
                           Json{{"load_ms", 0}, {"answers", answers}});
    const Json reply = proof_pass::_request_json(server.base_url() + "/v1/chat/completions",
                                                 keyed_payload("at_limit"));
    EXPECT_EQ(reply["pad"].get<std::string>().size(), 4000000u - 11u);
}

TEST(RequestJsonTransport, SendsTheTwoHeadersAndTheExactBodyOverLoopbackOnly) {
    FakeLlamaServer server(proof_pass_tests::fake_server_program(), Json{{"load_ms", 0}});
    const std::string port = std::to_string(server.port());
    // A proxy in the environment is never used for the loopback server.
    ::setenv("http_proxy", "http://127.0.0.1:9", 1);
    ::setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
    ::setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
    const Json models = proof_pass::_request_json("http://localhost:" + port + "/v1/models");
    // An empty object is sent as the two bytes "{}", which the server refuses.
    try {
        proof_pass::_request_json("http://127.0.0.1:" + port + "/v1/chat/completions",
                                  Json::object());
        ADD_FAILURE() << "accepted";
    } catch (const LocalCheckError& refused) {
        EXPECT_STREQ(refused.what(), "Не удалось связаться с локальным ИИ: HTTP 400 Bad Request: "
                                     "'messages' is required");
    }
    // A body this large makes some clients wait for "100 Continue"; this one never asks.
    Json large_payload = keyed_payload("large");
    large_payload["padding"] = std::string(2 << 20, 'x');
    const Json large = proof_pass::_request_json(
        "http://127.0.0.1:" + port + "/v1/chat/completions", large_payload);
    ::unsetenv("http_proxy");
    ::unsetenv("HTTP_PROXY");
    ::unsetenv("ALL_PROXY");
    EXPECT_EQ(models["data"][0]["id"], "ondrivel-qwen35-4b");

    const std::vector<Json> requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0]["method"], "GET");
    EXPECT_EQ(requests[0]["body"], "");
    EXPECT_EQ(requests[0]["headers"]["host"], "localhost:" + port);
    EXPECT_EQ(requests[1]["method"], "POST");
    EXPECT_EQ(requests[1]["body"], "{}");
    EXPECT_EQ(requests[1]["headers"]["content-length"], "2");
    EXPECT_EQ(requests[1]["headers"]["host"], "127.0.0.1:" + port);
    for (const Json& request : requests) {
        EXPECT_EQ(request["headers"]["content-type"], "application/json");
        EXPECT_EQ(request["headers"]["user-agent"], "Ondrivel-R03");
        EXPECT_FALSE(request["headers"].contains("expect"));
        EXPECT_FALSE(request["headers"].contains("proxy-connection"));
    }
    EXPECT_EQ(large["model"], "ondrivel-qwen35-4b");
}

// The reader's own description of a broken body (which quotes a piece of it, cut anywhere)
// stays in the cause; the user reads one Russian sentence.
TEST(ReplyObject, KeepsTheReadersDescriptionInTheCause) {
    struct Body {
        std::string bytes;
        const char* contains;
    };
    // A literal cut inside a letter, and a long string the reader quotes as it stops.
    for (const Body& body : {Body{"tru\xC3\xA9", "invalid literal"},
                             Body{"[\"" + std::string(10000, 'a') + "\x01\"]", "last read"}}) {
        try {
            proof_pass::_reply_object(body.bytes);
            ADD_FAILURE() << "accepted";
        } catch (const LocalCheckError& refused) {
            EXPECT_EQ(std::string(refused.what()), NOT_JSON);
            ASSERT_TRUE(refused.cause());
            try {
                std::rethrow_exception(refused.cause());
            } catch (const core::JSONDecodeError& cause) {
                EXPECT_NE(std::string(cause.what()).find(body.contains), std::string::npos);
            }
        }
    }
    EXPECT_EQ(proof_pass::_reply_object(R"({"a": 1})"), Json({{"a", 1}}));
}

// Every way the connection can fail reaches the user as a Russian sentence; libcurl's own
// words stay in the cause, which only the engine's log shows.
class TransportFailure : public testing::TestWithParam<ExchangeCase> {};

TEST_P(TransportFailure, IsARussianSentenceWithTheLibrarysWordsInTheCauseOnly) {
    const ExchangeCase& c = GetParam();
    std::unique_ptr<FakeLlamaServer> server;
    std::string url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/v1/chat/completions";
    if (*c.step != '\0') {
        Json answers = Json::object();
        answers[c.name] = Json::parse(c.step);
        server = std::make_unique<FakeLlamaServer>(proof_pass_tests::fake_server_program(),
                                                   Json{{"load_ms", 0}, {"answers", answers}});
        url = server->base_url() + "/v1/chat/completions";
    }
    try {
        proof_pass::_request_json(url, keyed_payload(c.name), c.timeout);
        FAIL() << "no failure";
    } catch (const LocalCheckError& failure) {
        expect_failure(failure, c);
        EXPECT_FALSE(has_latin(failure.what())) << failure.what();
        EXPECT_EQ(failure.kind(), "LocalCheckError");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TransportFailure,
    testing::Values(
        ExchangeCase{"refused", "",
                     "Не удалось связаться с локальным ИИ: сервер модели не принимает соединения.",
                     "ConnectionRefusedError", "onnect"},
        ExchangeCase{"timed_out", R"({"delay_ms": 2500})",
                     "Не удалось связаться с локальным ИИ: сервер модели не ответил вовремя.",
                     "TimeoutError", "timed out", 1},
        ExchangeCase{
            "empty_reply", R"({"close": true})",
            "Не удалось связаться с локальным ИИ: сервер модели закрыл соединение, не ответив.",
            "RemoteDisconnected", "Empty reply"},
        ExchangeCase{"reset", R"({"reset": true})",
                     "Не удалось связаться с локальным ИИ: соединение с сервером модели прервано.",
                     "ConnectionResetError", "eset"},
        ExchangeCase{
            "cut", R"({"cut": true})",
            "Не удалось связаться с локальным ИИ: ответ сервера модели оборвался на середине.",
            "IncompleteRead", "transfer closed"},
        ExchangeCase{"not_http", R"({"raw": "hello\r\n\r\n"})",
                     "Не удалось связаться с локальным ИИ: сервер модели прислал непонятный ответ.",
                     "BadStatusLine", "HTTP/0.9"},
        ExchangeCase{"killed_while_answering", R"({"die": "before_answer"})",
                     "Не удалось связаться с локальным ИИ: сервер модели закрыл соединение, не "
                     "ответив.",
                     "RemoteDisconnected", "Empty reply"}),
    CaseName{});

TEST(RequestJsonTransport, RefusesUrlsOffLoopbackBeforeSending) {
    EXPECT_THROW(proof_pass::_request_json("http://192.168.1.5:80/v1/models"), LocalCheckError);
    EXPECT_THROW(proof_pass::_request_json("https://127.0.0.1:80/v1/models"), LocalCheckError);
}

TEST(RequestJsonTransport, APayloadThatCannotBeWrittenIsTheCallersError) {
    EXPECT_THROW(
        proof_pass::_request_json("http://127.0.0.1:9/v1/chat/completions", Json{{"text", "\xff"}}),
        core::UnicodeEncodeError);
}

bool ipv6_loopback() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

TEST(RequestJsonTransport, ReachesAServerOnIpv6LoopbackByAddressAndAsLocalhost) {
    if (!ipv6_loopback()) {
        GTEST_SKIP() << "no IPv6 loopback on this machine";
    }
    FakeLlamaServer::Options options;
    options.host = "::1";
    FakeLlamaServer server(proof_pass_tests::fake_server_program(), Json{{"load_ms", 0}}, options);
    const std::string port = std::to_string(server.port());
    EXPECT_EQ(proof_pass::loaded_model("http://[::1]:" + port), "ondrivel-qwen35-4b");
    EXPECT_EQ(proof_pass::loaded_model("http://localhost:" + port), "ondrivel-qwen35-4b");
    const std::vector<Json> requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["headers"]["host"], "[::1]:" + port);
    EXPECT_EQ(requests[1]["headers"]["host"], "localhost:" + port);
}

// ---- loaded_model

struct ModelListCase {
    const char* name;
    const char* models_body; // JSON
    const char* id;          // nullptr: refused
};

class LoadedModel : public testing::TestWithParam<ModelListCase> {};

TEST_P(LoadedModel, TakesTheFirstIdAsText) {
    const ModelListCase& c = GetParam();
    FakeLlamaServer server(proof_pass_tests::fake_server_program(),
                           Json{{"load_ms", 0}, {"models_body", Json::parse(c.models_body)}});
    if (c.id != nullptr) {
        EXPECT_EQ(proof_pass::loaded_model(server.base_url() + "/v1"), c.id);
        return;
    }
    try {
        proof_pass::loaded_model(server.base_url());
        FAIL() << "accepted";
    } catch (const LocalCheckError& refused) {
        EXPECT_STREQ(refused.what(), "Локальный сервер не сообщил имя загруженной модели.");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lists, LoadedModel,
    testing::Values(ModelListCase{"numeric_id", R"({"data": [{"id": 7}]})", "7"},
                    ModelListCase{"second_ignored",
                                  R"({"data": [{"id": "first"}, {"id": "second"}]})", "first"},
                    ModelListCase{"empty_data", R"({"data": []})", nullptr},
                    ModelListCase{"null_data", R"({"data": null})", nullptr},
                    ModelListCase{"false_data", R"({"data": false})", nullptr},
                    ModelListCase{"no_data", R"({"object": "list"})", nullptr},
                    ModelListCase{"data_not_a_list", R"({"data": "model"})", nullptr},
                    ModelListCase{"first_not_object", R"({"data": ["model"]})", nullptr},
                    ModelListCase{"empty_id", R"({"data": [{"id": ""}]})", nullptr},
                    ModelListCase{"zero_id", R"({"data": [{"id": 0}]})", nullptr},
                    ModelListCase{"no_id", R"({"data": [{"name": "x"}]})", nullptr}),
    CaseName{});

TEST(LoadedModelServer, AServerStillLoadingIsAContactFailure) {
    FakeLlamaServer::Options options;
    options.wait_ready = false;
    options.port = closed_port();
    FakeLlamaServer server(proof_pass_tests::fake_server_program(),
                           Json{{"never_ready", true}, {"load_ms", 0}}, options);
    try {
        proof_pass::loaded_model(server.base_url());
        FAIL() << "accepted";
    } catch (const LocalCheckError& refused) {
        EXPECT_STREQ(refused.what(), "Не удалось связаться с локальным ИИ: HTTP 503 Service "
                                     "Unavailable: Loading model");
    }
}

// ---- _completion_content

struct CompletionCase {
    const char* name;
    std::string answer;  // JSON
    const char* content; // nullptr: refused with `message`
    std::string message = {};
    const char* kind = "LocalCheckError";
};

class CompletionContent : public testing::TestWithParam<CompletionCase> {};

TEST_P(CompletionContent, ChecksTheEnvelopeInOrder) {
    const CompletionCase& c = GetParam();
    const Json answer = Json::parse(c.answer);
    if (c.content != nullptr) {
        EXPECT_EQ(proof_pass::_completion_content(answer, "m"), c.content);
        return;
    }
    try {
        proof_pass::_completion_content(answer, "m");
        FAIL() << "accepted";
    } catch (const LocalCheckError& refused) {
        EXPECT_EQ(refused.what(), c.message);
        EXPECT_EQ(refused.kind(), c.kind);
    }
}

constexpr const char* NO_RESULT = "ИИ не вернул результат проверки.";
constexpr const char* NOT_FINISHED = "В ответе отсутствует законченный результат редактирования.";

INSTANTIATE_TEST_SUITE_P(
    Answers, CompletionContent,
    testing::Values(
        CompletionCase{
            "plain",
            R"({"model": "m", "choices": [{"finish_reason": "stop", "message": {"content": "x"}}]})",
            "x"},
        CompletionCase{"no_model", R"({"choices": [{"message": {"content": "x"}}]})", "x"},
        CompletionCase{"empty_model",
                       R"({"model": "", "choices": [{"message": {"content": "x"}}]})", "x"},
        CompletionCase{"null_finish",
                       R"({"choices": [{"finish_reason": null, "message": {"content": "x"}}]})",
                       "x"},
        CompletionCase{"empty_tool_calls",
                       R"({"choices": [{"message": {"content": "x", "tool_calls": []}}]})", "x"},
        CompletionCase{"no_content", R"({"choices": [{"message": {"role": "assistant"}}]})", ""},
        CompletionCase{"null_content", R"({"choices": [{"message": {"content": null}}]})", ""},
        CompletionCase{"second_choice_ignored",
                       R"({"choices": [{"message": {"content": "a"}}, 5]})", "a"},
        CompletionCase{"not_object", R"([1])", nullptr, "ИИ вернул некорректный ответ."},
        CompletionCase{"other_model", R"({"model": "other", "choices": []})", nullptr,
                       "Ответ получен от другой модели. Повторите подключение к выбранной модели."},
        CompletionCase{"numeric_model", R"({"model": 5, "choices": []})", nullptr,
                       "Ответ получен от другой модели. Повторите подключение к выбранной модели."},
        CompletionCase{"no_choices", R"({"model": "m"})", nullptr, NO_RESULT},
        CompletionCase{"empty_choices", R"({"choices": []})", nullptr, NO_RESULT},
        CompletionCase{"choice_not_object", R"({"choices": ["x"]})", nullptr, NO_RESULT},
        CompletionCase{
            "length", R"({"choices": [{"finish_reason": "length", "message": {"content": "{}"}}]})",
            nullptr, "Ответ модели оборван лимитом вывода; нужен полный результат.",
            "TruncatedAnswerError"},
        CompletionCase{"max_tokens", R"({"choices": [{"finish_reason": "max_tokens"}]})", nullptr,
                       "Ответ модели оборван лимитом вывода; нужен полный результат.",
                       "TruncatedAnswerError"},
        CompletionCase{"content_filter",
                       R"({"choices": [{"finish_reason": "content_filter", "message": {}}]})",
                       nullptr, "Модель не завершила текстовую проверку: content_filter"},
        CompletionCase{"long_reason",
                       R"({"choices": [{"finish_reason": ")" + std::string(150, 'r') + R"("}]})",
                       nullptr,
                       "Модель не завершила текстовую проверку: " + std::string(100, 'r') + "…"},
        CompletionCase{"message_not_object", R"({"choices": [{"message": "x"}]})", nullptr,
                       NOT_FINISHED},
        CompletionCase{"refusal",
                       R"({"choices": [{"message": {"content": "x", "refusal": "no"}}]})", nullptr,
                       NOT_FINISHED},
        CompletionCase{"tool_calls", R"({"choices": [{"message": {"tool_calls": [{"id": 1}]}}]})",
                       nullptr, NOT_FINISHED},
        CompletionCase{"content_not_text", R"({"choices": [{"message": {"content": [1]}}]})",
                       nullptr, NOT_FINISHED}),
    CaseName{});

// ---- where a cut answer was cut

struct CutCase {
    const char* name;
    const char* answer; // JSON
    std::int64_t budget;
    bool context_end;
};

class StoppedAtContextEnd : public testing::TestWithParam<CutCase> {};

TEST_P(StoppedAtContextEnd, ReadsTheServersOwnCount) {
    const CutCase& c = GetParam();
    EXPECT_EQ(proof_pass::_stopped_at_context_end(Json::parse(c.answer), c.budget), c.context_end);
}

INSTANTIATE_TEST_SUITE_P(
    Counts, StoppedAtContextEnd,
    testing::Values(
        CutCase{"budget_spent", R"({"usage": {"completion_tokens": 512}})", 512, false},
        CutCase{"context_ran_out", R"({"usage": {"completion_tokens": 934}})", 2048, true},
        CutCase{"nothing_generated", R"({"usage": {"completion_tokens": 0}})", 512, true},
        CutCase{"timings_alone", R"({"timings": {"predicted_n": 496}})", 2048, true},
        CutCase{"usage_wins_over_timings",
                R"({"usage": {"completion_tokens": 2048}, "timings": {"predicted_n": 5}})", 2048,
                false},
        CutCase{"no_counts", R"({"choices": []})", 2048, false},
        CutCase{"count_not_a_number", R"({"usage": {"completion_tokens": "5"}})", 2048, false},
        CutCase{"count_a_float", R"({"usage": {"completion_tokens": 5.0}})", 2048, false},
        CutCase{"negative_count", R"({"usage": {"completion_tokens": -1}})", 2048, false},
        CutCase{"huge_count", R"({"usage": {"completion_tokens": 18446744073709551615}})", 2048,
                false},
        CutCase{"usage_not_an_object", R"({"usage": [1]})", 2048, false},
        CutCase{"answer_not_an_object", R"([{"usage": {"completion_tokens": 1}}])", 2048, false}),
    CaseName{});

// A chat request body with an output budget, keyed by its title.
Json budgeted_payload(const std::string& title, int max_tokens) {
    Json payload = keyed_payload(title);
    payload["max_tokens"] = max_tokens;
    return payload;
}

TEST(CutAnswers, ComeInTheRealServersFormsAndTellTheBudgetFromTheContext) {
    Json answers = Json::object();
    answers["runs on"] = Json{{"runs_on", true}};
    answers["long prompt"] = Json{{"runs_on", true}, {"prompt_tokens", 3162}};
    answers["prompt over the context"] = Json{{"prompt_tokens", 10162}};
    FakeLlamaServer server(proof_pass_tests::fake_server_program(),
                           Json{{"load_ms", 0}, {"answers", answers}});
    const std::string url = server.base_url() + "/v1/chat/completions";

    // Cut at the budget: every token of it was generated.
    const Json at_budget = proof_pass::_request_json(url, budgeted_payload("runs on", 512));
    EXPECT_EQ(at_budget["choices"][0]["finish_reason"], "length");
    EXPECT_EQ(at_budget["usage"]["completion_tokens"], 512);
    EXPECT_THROW(proof_pass::_completion_content(at_budget, "ondrivel-qwen35-4b"),
                 proof_pass::TruncatedAnswerError);
    EXPECT_FALSE(proof_pass::_stopped_at_context_end(at_budget, 512));

    // Cut at the end of the 4096-token context, 934 tokens into a budget of 2048.
    const Json at_context = proof_pass::_request_json(url, budgeted_payload("long prompt", 2048));
    EXPECT_EQ(at_context["choices"][0]["finish_reason"], "length");
    EXPECT_EQ(at_context["usage"]["completion_tokens"], 934);
    EXPECT_EQ(at_context["usage"]["total_tokens"], 4096);
    EXPECT_EQ(at_context["timings"]["predicted_n"], 934);
    EXPECT_TRUE(proof_pass::_stopped_at_context_end(at_context, 2048));

    // A prompt the context cannot hold: the server's 400, read from its error body.
    try {
        proof_pass::_request_json(url, budgeted_payload("prompt over the context", 512));
        ADD_FAILURE() << "accepted";
    } catch (const LocalCheckError& refused) {
        EXPECT_EQ(refused.what(), std::string(proof_pass::PROMPT_OVER_CONTEXT));
        EXPECT_EQ(refused.kind(), "LocalCheckError");
        try {
            std::rethrow_exception(refused.cause());
        } catch (const core::OSError& cause) {
            EXPECT_STREQ(cause.what(),
                         "HTTP 400 Bad Request: request (10162 tokens) exceeds the available "
                         "context size (4096 tokens), try increasing it");
        }
    }
}

// ---- _answer_schema

TEST(AnswerSchema, AllowsTheLargerOf110AndTwiceTheLengthPlus30) {
    const auto max_length = [](const std::string& text) {
        return proof_pass::_answer_schema(
                   text)["json_schema"]["schema"]["properties"]["corrected_text"]["maxLength"]
            .get<int>();
    };
    EXPECT_EQ(max_length(""), 110);
    EXPECT_EQ(max_length(std::string(40, 'a')), 110);
    EXPECT_EQ(max_length(std::string(41, 'a')), 112);
    EXPECT_EQ(max_length(std::string(500, 'a')), 1030);
    std::string astral;
    for (int i = 0; i < 41; ++i) {
        astral += "\xF0\x9F\x98\x80";
    }
    EXPECT_EQ(max_length(astral), 112);
    const Json schema = proof_pass::_answer_schema("x");
    EXPECT_EQ(schema.dump(),
              R"({"type":"json_schema","json_schema":{"name":"proofreading_result","strict":true,)"
              R"("schema":{"type":"object","properties":{"decision":{"type":"string","enum":)"
              R"(["unchanged","corrected"]},"corrected_text":{"type":"string","minLength":1,)"
              R"("maxLength":110},"explanation":{"type":"string","maxLength":160}},"required":)"
              R"(["decision","corrected_text","explanation"],"additionalProperties":false}}})");
}

} // namespace
