// editor_link: the live link's developer command line. "scan" prints the
// ActiveTimelineScan of the running editor's active timeline; "apply --edits FILE" applies
// a saved scan whose entries' new_text were edited, and prints the ActiveApplyResult.
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "editor_link/live_apply.hpp"
#include "editor_link/live_scan.hpp"
#include "editor_link/resolve_bridge.hpp"

#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace {

constexpr const char* USAGE = "usage: editor_link [-h] [--edits EDITS] {scan,apply}\n";
// 268435456 bytes, or 256 MiB, the limit handed to read_file for the edits file.
constexpr std::uint64_t MAX_EDITS_BYTES = 1u << 28;

// Exits with status 2, while failures during the work return 1, so scripts can tell them apart.
// Because it never returns, main can use the command and the edits path after its checks without
// further tests.
[[noreturn]] void usage_error(const std::string& message) {
    std::fputs(USAGE, stderr);
    std::fprintf(stderr, "editor_link: error: %s\n", message.c_str());
    std::exit(2);
}

void print_help() {
    std::fputs(USAGE, stdout);
    std::fputs("\nSpellcheck current DaVinci Resolve project active timeline\n\n"
               "positional arguments:\n"
               "  {scan,apply}\n\n"
               "options:\n"
               "  -h, --help     show this help message and exit\n"
               "  --edits EDITS  JSON from scan; edit only entries[].new_text before apply\n",
               stdout);
}

// Writes by length and not up to a zero byte, so the text goes out whole.
void print_document(const core::Json& document) {
    const std::string text = core::dump_file(document) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
}

} // namespace

int main(int argc, char** argv) {
    std::optional<std::string> command;
    std::optional<std::string> edits;
    for (int index = 1; index < argc; ++index) {
        const std::string_view argument = argv[index];
        // Acts as soon as it is met: an error in an earlier argument is reported first, and later
        // arguments are not looked at.
        if (argument == "-h" || argument == "--help") {
            print_help();
            return 0;
        }
        if (argument == "--edits" || argument.starts_with("--edits=")) {
            if (argument == "--edits") {
                if (index + 1 >= argc) {
                    usage_error("argument --edits: expected one argument");
                }
                // Takes the next argument whatever it looks like, so "--edits scan" names a file
                // called scan and leaves the command unset. A repeated option replaces the earlier
                // value.
                edits = argv[++index];
            } else {
                // 8 is the length of "--edits=", so "--edits=a.json" gives "a.json".
                edits = std::string(argument.substr(8));
            }
        } else if (argument.starts_with("-") && argument.size() > 1) {
            usage_error("unrecognized arguments: " + std::string(argument));
        } else if (!command) {
            if (argument != "scan" && argument != "apply") {
                usage_error("argument command: invalid choice: '" + std::string(argument) +
                            "' (choose from 'scan', 'apply')");
            }
            command = std::string(argument);
        } else {
            usage_error("unrecognized arguments: " + std::string(argument));
        }
    }
    // Can be judged only after the loop, since options may come before or after the command.
    if (!command) {
        usage_error("the following arguments are required: command");
    }
    try {
        // Both commands need the connection, so it is made first; a missing --edits is reported
        // only once it succeeds.
        const editor_link::Handle resolve = editor_link::connect_resolve();
        if (*command == "scan") {
            print_document(editor_link::scan_active(resolve));
            return 0;
        }
        if (!edits) {
            usage_error("Для apply нужен --edits JSON");
        }
        // The file is read and parsed in full before apply_active starts, so an unreadable or
        // malformed one stops the run before any edit is applied.
        const core::Json scan = core::parse_json(core::read_file(*edits, MAX_EDITS_BYTES));
        print_document(editor_link::apply_active(resolve, scan));
        return 0;
    } catch (const core::Error& failure) {
        // Pushes out buffered output first, so the error message comes after it when both streams
        // go to one place.
        std::fflush(stdout);
        std::fprintf(stderr, "%s\n", failure.kind_and_message().c_str());
        return 1;
    } catch (const std::exception& failure) {
        // Not one of the program's own failures: still a report and a failure status.
        std::fflush(stdout);
        std::fprintf(stderr, "InternalError: %s\n", failure.what());
        return 1;
    }
}
