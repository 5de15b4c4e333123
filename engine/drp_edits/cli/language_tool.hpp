// The optional grammar checker of the developer command line: a LanguageTool HTTP server
// on this computer, reached through libcurl.
#pragma once

#include "core/json.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace drp_edits::cli {

// Takes a list of title records (each an object with `id`, `sequence_file` and `new_text`)
// and a language code; returns the check report, one record per title in order. Raises
// core::RuntimeError LANGUAGE_TOOL_MISSING (the failure as its cause) when no checker
// answers, core::ValueError for a checker address off this computer, core::TypeError for a
// title that is not an object, core::KeyError for a missing field, and the checker's own
// failures (core::OSError kinds for transport errors) unchanged.
core::Json grammar_check(const core::Json& titles, std::string_view language = "ru-RU");

// The setting that names the checker's address, and its default.
inline constexpr const char* LANGUAGE_TOOL_URL_VARIABLE = "ONDRIVEL_LANGUAGETOOL_URL";
inline constexpr std::string_view LANGUAGE_TOOL_DEFAULT_URL = "http://127.0.0.1:8081";
// What a user without the checker is told to set up.
inline constexpr std::string_view LANGUAGE_TOOL_MISSING =
    "Install optional local checker: run a LanguageTool server on this computer (java -cp "
    "languagetool-server.jar org.languagetool.server.HTTPServer --port 8081) and point "
    "ONDRIVEL_LANGUAGETOOL_URL at it (default http://127.0.0.1:8081); requires Java >=17";
// At most this many suggestions are kept per match.
inline constexpr std::size_t MAX_SUGGESTIONS = 10;

// One open connection to the checker for one language.
class LanguageToolChecker {
public:
    // Takes the server's base address and the language code; checks that the address is a
    // loopback one and that a server answers there. Raises as grammar_check.
    LanguageToolChecker(std::string base_url, std::string language);
    LanguageToolChecker(const LanguageToolChecker&) = delete;
    LanguageToolChecker& operator=(const LanguageToolChecker&) = delete;
    ~LanguageToolChecker();

    // Takes one text; returns its match records in the checker's order. Raises
    // core::OSError for transport failures, core::RuntimeError for a refused request,
    // core::ValueError for an answer that is not the checker's JSON.
    core::Json check(std::string_view text);

private:
    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace drp_edits::cli
