// Fuzz target: any bytes as the body of a chat-completion reply, read as the pass reads
// every answer: the JSON envelope, the message content, the answer guards, the context
// leak test and the hints of the proposal. Every input must end as an accepted result
// that keeps the guards' promises or as a refusal of the pass's own kind carrying a
// short sentence; any other exception, a crash or a slow input fails the run.
//
// Input: an optional first line holding the title text as one JSON string, then the
// body. Without such a line the whole input is the body of a reply for TITLE.
#include "proof_pass/proof_pass.hpp"

#include "core/json.hpp"
#include "core/py.hpp"
#include "core/utf8.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view MODEL = "ondrivel-qwen35-4b";
constexpr std::string_view TITLE = "Превед мир";
// A refusal is one sentence for the user, and it goes back to the model on a retry.
constexpr std::size_t MAX_SENTENCE_BYTES = 2048;

void require(bool holds) {
    if (!holds) {
        __builtin_trap();
    }
}

// Hints without dictionaries: a word is flagged when its length in bytes is a multiple
// of three, so the scan of the proposal runs its whole course on any text.
std::optional<std::vector<std::string>> stand_in_hints(const std::string& word) {
    if (word.size() % 3 != 0) {
        return std::vector<std::string>{};
    }
    return std::vector<std::string>{word + "а"};
}

std::size_t count_of(std::string_view text, char c) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), c));
}

// The promises of an accepted answer.
void check_accepted(const proof_pass::ModelResult& result, std::string_view title) {
    require(core::is_valid_utf8(result.corrected) && core::is_valid_utf8(result.explanation));
    require(result.decision == "unchanged" || result.decision == "corrected");
    require((result.decision == "unchanged") == (result.corrected == title));
    require(!core::py_strip(result.corrected).empty());
    require(result.corrected.find('\0') == std::string::npos);
    require(core::code_point_count(result.corrected) <=
            std::max<std::size_t>(110, 2 * core::code_point_count(title) + 30));
    require(count_of(result.corrected, '\n') == count_of(title, '\n'));
    require(count_of(result.corrected, '\r') == count_of(title, '\r'));
    require(core::code_point_count(result.explanation) <= 240);
    require(result.explanation.find('\n') == std::string::npos);
    require(proof_pass::_protected_tokens(result.corrected) ==
            proof_pass::_protected_tokens(title));
}

void check_refusal(const proof_pass::LocalCheckError& refusal) {
    const std::string_view sentence = refusal.what();
    require(!sentence.empty() && sentence.size() <= MAX_SENTENCE_BYTES);
    require(core::is_valid_utf8(sentence));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string title(TITLE);
    std::string_view body = input;
    if (const std::size_t line_end = input.find('\n');
        line_end != std::string_view::npos && !input.empty() && input.front() == '"') {
        try {
            const core::Json first = core::parse_json(input.substr(0, line_end));
            if (first.is_string()) {
                title = first.get<std::string>();
                body = input.substr(line_end + 1);
            }
        } catch (const core::JSONDecodeError&) {
            // Not a title line: all of it is the body.
        }
    }
    const std::array<std::string, 2> neighbours{"Предыдущий титр этой сцены",
                                                "Следующий титр этой сцены"};
    // The title's own hints: its opening words, lines and sentences on any text.
    require(proof_pass::_spelling_hints(title, stand_in_hints).size() <= proof_pass::MAX_HINTS);
    try {
        const core::Json reply = proof_pass::_reply_object(body);
        std::string content;
        try {
            content = proof_pass::_completion_content(reply, MODEL);
        } catch (const proof_pass::TruncatedAnswerError&) {
            // Where the cut came from is read from the counts the reply carries.
            (void)proof_pass::_stopped_at_context_end(reply, 512);
            (void)proof_pass::_stopped_at_context_end(reply, 2048);
            throw;
        }
        const proof_pass::ModelResult result = proof_pass::_parse_model_result(content, title);
        check_accepted(result, title);
        proof_pass::_check_context_leak(title, result.corrected, neighbours);
        const auto hints = proof_pass::_spelling_hints(result.corrected, stand_in_hints);
        require(hints.size() <= proof_pass::MAX_HINTS);
    } catch (const proof_pass::LocalCheckError& refusal) {
        check_refusal(refusal);
    }
    return 0;
}
