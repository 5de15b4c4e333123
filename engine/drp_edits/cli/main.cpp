// drp_edits: the archive layer's command line for developers. Lists the text fields of a
// .drp archive, exports its scan document, checks every title with a local LanguageTool
// server, and writes a new archive from an edited document.
#include "language_tool.hpp"

#include "drp_edits/drp_edits.hpp"
#include "publish.hpp"

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/py.hpp"

#include <curl/curl.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using core::Json;

constexpr const char* PROGRAM = "drp_edits";
constexpr const char* DESCRIPTION =
    "Read/check/edit supported Text, Fusion and subtitle fields throughout a DRP project";
// The operation names also stand in commands(), in the invalid-choice message of parse_arguments
// and in the branches of run(), so a new command has to be added in all four places.
constexpr const char* USAGE = "usage: drp_edits [-h] {list,export,check,apply} ...";
// The largest edits document read.
constexpr std::uint64_t MAX_EDITS_JSON_BYTES = 1ull << 30;

// A usage error: the parser's message, printed after the usage; exit status 2.
struct UsageError {
    // Either the general USAGE or one command's own line. Leftover arguments are reported with the
    // general one although the command is known by then.
    std::string usage;
    std::string message;
};

// When parse_arguments returns one, `positional` holds exactly as many values as the command
// names, and `out` is set for every operation but list. run() relies on both and dereferences
// `out` without a test.
struct Arguments {
    std::string operation;
    std::vector<std::string> positional;
    std::optional<std::string> out;
    std::string language = "ru-RU";
};

struct Command {
    const char* name;
    // Doubles as the words shown in the usage line and in the message about missing arguments; its
    // length is the number of values the command requires.
    std::vector<const char*> positional;
    bool takes_language;
    const char* help;
};

const std::vector<Command>& commands() {
    // Built once, on the first call, and alive until the program ends, so parse_arguments may keep
    // a pointer to an element.
    static const std::vector<Command> all = {
        {"list", {"source"}, false, "print every editable title of the archive"},
        {"export", {"source"}, false, "write the archive's scan document as JSON"},
        {"check", {"source"}, true, "check every title with the local LanguageTool server"},
        {"apply", {"source", "edits_json"}, false, "write a new archive with the edited texts"},
    };
    return all;
}

// For check this gives "usage: drp_edits check [-h] source --out OUT [--language LANGUAGE]".
std::string command_usage(const Command& command) {
    std::string usage = std::string("usage: ") + PROGRAM + " " + command.name + " [-h]";
    for (const char* name : command.positional) {
        usage += std::string(" ") + name;
    }
    usage += " --out OUT";
    if (command.takes_language) {
        usage += " [--language LANGUAGE]";
    }
    // list is the one command without --out, so the line built above is replaced whole. A change
    // to its arguments in commands() must be repeated here.
    if (std::string(command.name) == "list") {
        usage = std::string("usage: ") + PROGRAM + " list [-h] source";
    }
    return usage;
}

void print_help() {
    std::cout << USAGE << "\n\n" << DESCRIPTION << "\n\npositional arguments:\n";
    for (const Command& command : commands()) {
        // Pads the name to ten columns: "list" gets 6 spaces, "export" 4. A name longer than ten
        // characters would wrap the unsigned subtraction around, so names have to stay within that
        // width.
        std::cout << "  " << command.name << std::string(10 - std::string(command.name).size(), ' ')
                  << command.help << "\n";
    }
    std::cout << "\noptions:\n  -h, --help  show this help message and exit\n";
}

// Returns nothing when help was printed.
std::optional<Arguments> parse_arguments(const std::vector<std::string>& args) {
    if (args.empty()) {
        throw UsageError{USAGE, "the following arguments are required: operation"};
    }
    if (args[0] == "-h" || args[0] == "--help") {
        print_help();
        return std::nullopt;
    }
    const Command* command = nullptr;
    for (const Command& candidate : commands()) {
        if (args[0] == candidate.name) {
            command = &candidate;
        }
    }
    if (command == nullptr) {
        throw UsageError{USAGE,
                         "argument operation: invalid choice: " + core::py_repr_text(args[0]) +
                             " (choose from 'list', 'export', 'check', 'apply')"};
    }
    const std::string usage = command_usage(*command);
    const bool takes_out = std::string(command->name) != "list";
    Arguments parsed;
    parsed.operation = command->name;
    std::vector<std::string> unknown;
    bool options_done = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // An empty argument and a lone "-" count as positionals, and so does everything after
        // "--", even if it begins with a dash.
        if (options_done || arg.empty() || arg[0] != '-' || arg == "-") {
            parsed.positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }
        // Wins over missing arguments, which are looked for only after the loop, but not over an
        // option earlier on the line that lacks its value.
        if (arg == "-h" || arg == "--help") {
            std::cout << usage << "\n";
            return std::nullopt;
        }
        // Accepts both "--out x" and "--out=x". The separate form advances the loop's own `i`, so
        // the value is not visited again: with export a.drp --out b.json, `i` goes from 2 to 3 and
        // the loop resumes at 4. The next argument is taken as the value even if it begins with a
        // dash.
        const auto take = [&](const std::string& option) -> std::optional<std::string> {
            if (arg == option) {
                if (i + 1 >= args.size()) {
                    throw UsageError{usage, "argument " + option + ": expected one argument"};
                }
                return args[++i];
            }
            // The "=" belongs to the prefix, so "--output=x" is not mistaken for --out and ends up
            // among the unknown arguments. "--out=" gives an empty value, which still counts as
            // given.
            if (arg.rfind(option + "=", 0) == 0) {
                return arg.substr(option.size() + 1);
            }
            return std::nullopt;
        };
        if (takes_out) {
            if (auto value = take("--out")) {
                // A repeated option overwrites the earlier value; the last one counts.
                parsed.out = *value;
                continue;
            }
        }
        if (command->takes_language) {
            if (auto value = take("--language")) {
                parsed.language = *value;
                continue;
            }
        }
        // Only the option itself is set aside here. In list a.drp --language ru-RU the value
        // becomes a surplus positional, which the check after the loop adds to the same message.
        unknown.push_back(arg);
    }
    std::vector<std::string> missing;
    // Starts at the first name without a value: apply with only a source reports edits_json, then
    // --out if that is absent too. Missing arguments are reported ahead of unknown ones.
    for (std::size_t i = parsed.positional.size(); i < command->positional.size(); ++i) {
        missing.push_back(command->positional[i]);
    }
    if (takes_out && !parsed.out) {
        missing.push_back("--out");
    }
    if (!missing.empty()) {
        std::string listed;
        for (const std::string& name : missing) {
            listed += (listed.empty() ? "" : ", ") + name;
        }
        throw UsageError{usage, "the following arguments are required: " + listed};
    }
    for (std::size_t i = command->positional.size(); i < parsed.positional.size(); ++i) {
        unknown.push_back(parsed.positional[i]);
    }
    if (!unknown.empty()) {
        std::string listed;
        for (const std::string& arg : unknown) {
            listed += (listed.empty() ? "" : " ") + arg;
        }
        throw UsageError{USAGE, "unrecognized arguments: " + listed};
    }
    return parsed;
}

std::string json_text(const Json& value) {
    return core::dump_file(value) + "\n";
}

void refuse_existing(const fs::path& out) {
    std::error_code ignored;
    // symlink_status does not follow links, so a dangling link at `out` is refused too. A status
    // that cannot be read counts as absent here.
    if (fs::exists(fs::symlink_status(out, ignored))) {
        throw core::FileExistsError("Refusing to overwrite " + out.string(), EEXIST);
    }
}

// Writes a new file under `out` without replacing anything that appears there meanwhile.
void write_new_file(const fs::path& out, const std::string& bytes) {
    drp_edits::detail::PendingOutput output(out);
    {
        // The descriptor's scope ends before commit(), and the bytes are synced by then, so the
        // final name is given only to complete data. A failed write or sync throws past the
        // commit.
        core::UniqueFd fd = output.take_fd();
        core::write_all(fd.get(), bytes, output.temporary());
        core::sync_fd(fd.get(), output.temporary());
    }
    output.commit();
}

// The fallback serves only for an absent field or a record that is not an object; a field that is
// present but null is printed through py_str.
std::string text_of(const Json& record, const char* name, const char* fallback) {
    if (record.is_object()) {
        if (const auto found = record.find(name); found != record.end()) {
            return core::py_str(*found);
        }
    }
    return fallback;
}

// Titles go to standard output, unsupported records and read errors to standard error. Neither of
// the latter changes the exit status, which stays 0.
void run_list(const Json& document) {
    std::cout << "Editable text fields: " << document["titles"].size()
              << "; unsupported: " << document["unsupported"].size()
              << "; XML errors: " << document["read_errors"].size() << "\n";
    for (const Json& title : document["titles"]) {
        // Kept as a JSON value so that py_repr can show what kind it is; an absent text becomes
        // null.
        const Json original = title.value("original_text", Json());
        std::cout << text_of(title, "kind", "Text") << " | "
                  << text_of(title, "sequence_file", "None") << " | "
                  << text_of(title, "track_type", "video") << " "
                  << text_of(title, "video_track", "None") << ": " << core::py_repr(original)
                  << " (id " << text_of(title, "id", "None") << ")\n";
    }
    // Puts the titles ahead of the error lines when both streams go to the same place.
    std::cout.flush();
    for (const Json& record : document["unsupported"]) {
        std::cerr << "UNSUPPORTED " << text_of(record, "id", "?") << " "
                  << text_of(record, "reason", "?") << "\n";
    }
    for (const Json& error : document["read_errors"]) {
        std::cerr << "XML ERROR " << text_of(error, "sequence_file", "None") << " "
                  << text_of(error, "reason", "None") << "\n";
    }
}

// The document written here is what apply takes back after its `new_text` values are edited. It
// carries the source's SHA-256, so apply refuses it once the archive has changed.
void run_export(const fs::path& source, const fs::path& out) {
    const Json document = drp_edits::inspect_drp(source);
    refuse_existing(out);
    write_new_file(out, json_text(document));
    std::cout << "Exported " << document["titles"].size() << " titles to " << out.string() << "\n";
}

void run_check(const fs::path& source, const fs::path& out, const std::string& language) {
    const Json document = drp_edits::inspect_drp(source);
    const Json report = drp_edits::cli::grammar_check(document["titles"], language);
    // The check has run by now; only its file is refused.
    refuse_existing(out);
    write_new_file(out, json_text(report));
    // Counts matches, not titles: three titles with 2, 0 and 3 matches give 5 warnings.
    std::size_t warnings = 0;
    for (const Json& record : report) {
        warnings += record["matches"].size();
    }
    std::cout << "Checked " << report.size() << " titles, found " << warnings << " warnings in "
              << out.string() << "\n";
}

// Needs no refuse_existing of its own, since apply_edits refuses an existing target, and the
// source itself as target, before it scans. The result goes to standard output as JSON.
void run_apply(const fs::path& source, const fs::path& edits_json, const fs::path& out) {
    const Json edited = core::parse_json(core::read_file(edits_json, MAX_EDITS_JSON_BYTES));
    const Json result = drp_edits::apply_edits(source, edited, out);
    std::cout << json_text(result);
}

int run(const Arguments& arguments) {
    const fs::path source = arguments.positional.at(0);
    if (arguments.operation == "list") {
        run_list(drp_edits::inspect_drp(source));
    } else if (arguments.operation == "export") {
        run_export(source, *arguments.out);
    } else if (arguments.operation == "check") {
        run_check(source, *arguments.out, arguments.language);
    } else {
        // Reached only for apply, because parse_arguments lets no other name through; a new
        // command without its own branch would land here.
        run_apply(source, arguments.positional.at(1), *arguments.out);
    }
    return 0;
}

int report_error(const core::Error& failure) {
    std::cout.flush();
    std::cerr << "ERROR: " << failure.what() << "\n";
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    // Skips the program name; with an argc of 0 the list is simply empty, which parse_arguments
    // reports as a usage error.
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    std::optional<Arguments> arguments;
    try {
        arguments = parse_arguments(args);
    } catch (const UsageError& failure) {
        std::cerr << failure.usage << "\n" << PROGRAM << ": error: " << failure.message << "\n";
        return 2;
    }
    if (!arguments) {
        return 0;
    }
    // Comes after parsing, so help and usage errors do not depend on libcurl, and before run(),
    // whose scans and writes may start threads: global initialisation belongs in the
    // single-threaded part.
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        std::cerr << PROGRAM << ": cannot start libcurl\n";
        return 1;
    }
    // Declared only once initialisation has succeeded, so every return below is matched by one
    // cleanup, after run() has released what it used.
    struct GlobalCleanup {
        ~GlobalCleanup() { curl_global_cleanup(); }
    } cleanup;
    // The expected kinds are caught before core::Error, their common base, which would otherwise
    // take them all. Every failure here exits with 1; 2 is kept for usage errors.
    try {
        return run(*arguments);
    } catch (const core::ValueError& failure) {
        return report_error(failure);
    } catch (const core::RuntimeError& failure) {
        return report_error(failure);
    } catch (const core::OSError& failure) {
        return report_error(failure);
    } catch (const core::BadZipFile& failure) {
        return report_error(failure);
    } catch (const core::Error& failure) {
        std::cout.flush();
        // Prints the kind as well, since the message alone may not tell what an unforeseen failure
        // was.
        std::cerr << PROGRAM << ": unexpected failure: " << failure.kind_and_message() << "\n";
        return 1;
    } catch (const std::exception& failure) {
        std::cout.flush();
        std::cerr << PROGRAM << ": unexpected failure: " << failure.what() << "\n";
        return 1;
    }
}
