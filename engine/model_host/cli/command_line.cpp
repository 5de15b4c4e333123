// The model manager's command line for developers and support:
//   model_host {download,serve,status,delete,diagnose} [--model KEY] [--backend MODE]
// Results go to standard output; argument errors (status 2) and failures (status 1) to
// standard error. Servers this run started are stopped when it ends.
#include "command_line.hpp"

#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/py.hpp"
#include "model_host/catalog.hpp"
#include "model_host/diagnostic.hpp"
#include "model_host/gpu_detection.hpp"
#include "model_host/owned_servers.hpp"
#include "model_host/prepare.hpp"
#include "model_host/store.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

// Words from the command line are checked against fixed choices and the model catalogue, and only
// a complete, valid set reaches run(), which performs one action and prints its result. Argument
// errors end the process through std::exit, during parsing or, for a retired model, inside run().
// Other failures of an action travel as exceptions to run_command_line, which turns them into
// status 1. Owned servers are stopped once run() returns or throws, so serve has to stay in its
// wait loop for as long as its server should live.
constexpr const char* PROGRAM = "model_host";
constexpr std::array<const char*, 5> ACTIONS = {"download", "serve", "status", "delete",
                                                "diagnose"};

// Retired keys follow the installable ones and pass parsing, because delete must accept them;
// run() refuses them for download and serve.
std::vector<std::string> model_choices() {
    std::vector<std::string> keys;
    for (const auto& entry : model_host::MODEL_INFO()) {
        keys.push_back(entry.first);
    }
    for (const auto& entry : model_host::LEGACY_MODELS()) {
        keys.push_back(entry.first);
    }
    return keys;
}

std::vector<std::string> backend_choices() {
    return {model_host::BACKEND_MODES.begin(), model_host::BACKEND_MODES.end()};
}

std::vector<std::string> action_choices() {
    return {ACTIONS.begin(), ACTIONS.end()};
}

// The choices "auto", "cpu", "gpu" become "{auto,cpu,gpu}"; an empty list gives "{}".
std::string braced(const std::vector<std::string>& choices) {
    std::string text = "{";
    for (std::size_t i = 0; i < choices.size(); ++i) {
        text += (i == 0 ? "" : ",") + choices[i];
    }
    return text + "}";
}

std::string usage() {
    return std::string("usage: ") + PROGRAM + " [-h] [--model " + braced(model_choices()) +
           "] [--backend " + braced(backend_choices()) + "]\n                  " +
           braced(action_choices()) + "\n";
}

void print_help() {
    std::string text = usage();
    text += "\nLocal Qwen manager for Ondrivel R10\n\npositional arguments:\n  " +
            braced(action_choices()) + "\n\noptions:\n" +
            "  -h, --help            show this help message and exit\n" + "  --model " +
            braced(model_choices()) + "\n  --backend " + braced(backend_choices()) + "\n";
    std::fputs(text.c_str(), stdout);
}

// std::exit does not unwind the stack, so the cleanup in run_command_line is skipped. Call this
// only before the action has started a server, as parse() and the retired-model checks in run()
// do.
[[noreturn]] void argument_error(const std::string& message) {
    std::fputs(usage().c_str(), stderr);
    std::fprintf(stderr, "%s: error: %s\n", PROGRAM, message.c_str());
    std::exit(2);
}

std::string invalid_choice(const std::string& argument, const std::string& value,
                           const std::vector<std::string>& choices) {
    std::string text = "argument " + argument + ": invalid choice: " + core::py_repr_text(value) +
                       " (choose from ";
    for (std::size_t i = 0; i < choices.size(); ++i) {
        text += (i == 0 ? "" : ", ") + core::py_repr_text(choices[i]);
    }
    return text + ")";
}

bool among(const std::string& value, const std::vector<std::string>& choices) {
    return std::find(choices.begin(), choices.end(), value) != choices.end();
}

// The defaults stand when an option is absent and are not checked against the choices, so they
// must remain valid keys.
struct Arguments {
    std::string action;
    std::string model = "4b";
    std::string backend = "auto";
};

// A bad choice ends parsing at once, while unknown words are collected and reported together at
// the end. When an option is repeated, the last value wins.
Arguments parse(int argc, char** argv) {
    Arguments parsed;
    std::optional<std::string> action;
    std::vector<std::string> unknown;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "-h" || word == "--help") {
            print_help();
            std::exit(0);
        }
        std::optional<std::string> option;
        std::optional<std::string> value;
        for (const char* name : {"--model", "--backend"}) {
            if (word == name) {
                option = name;
            } else if (word.starts_with(std::string(name) + "=")) {
                option = name;
                // For "--model=9b" the text after position 7 + 1 = 8 is "9b". "--model=" gives an
                // empty value, which then goes through the choice check like any other.
                value = word.substr(std::string(name).size() + 1);
            }
        }
        if (option) {
            if (!value) {
                // A following word that begins with a dash is not taken as the value: "--model
                // --backend cpu" reports that --model lacks its argument.
                if (i + 1 >= argc || std::string(argv[i + 1]).starts_with("-")) {
                    argument_error("argument " + *option + ": expected one argument");
                }
                // Advancing i consumes the value, otherwise the next pass would read it as the
                // action.
                value = argv[++i];
            }
            const bool model = *option == "--model";
            const std::vector<std::string> choices = model ? model_choices() : backend_choices();
            if (!among(*value, choices)) {
                argument_error(invalid_choice(*option, *value, choices));
            }
            (model ? parsed.model : parsed.backend) = *value;
            continue;
        }
        // A lone "-" counts as a positional word, so it meets the action check below.
        if (word.starts_with("-") && word != "-") {
            unknown.push_back(word);
            continue;
        }
        if (action) {
            unknown.push_back(word);
            continue;
        }
        if (!among(word, action_choices())) {
            argument_error(invalid_choice("action", word, action_choices()));
        }
        action = word;
    }
    // Tested before the unknown words, so "--foo" alone reports the missing action.
    if (!action) {
        argument_error("the following arguments are required: action");
    }
    if (!unknown.empty()) {
        std::string words;
        for (const std::string& word : unknown) {
            words += (words.empty() ? "" : " ") + word;
        }
        argument_error("unrecognized arguments: " + words);
    }
    parsed.action = *action;
    return parsed;
}

// Shared between the signal handler and the wait loop; volatile sig_atomic_t is a type a handler
// may write.
volatile std::sig_atomic_t interrupted = 0;

void on_interrupt(int) {
    interrupted = 1;
}

// Waits while the server answers; an interruption ends the wait quietly.
void wait_while_ready(const std::string& model) {
    while (interrupted == 0 && model_host::ready(model)) {
        // Ten steps of 100 ms poll the server about once a second, yet a signal is noticed within
        // about a tenth of a second.
        for (int step = 0; step < 10 && interrupted == 0; ++step) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
}

void say(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    // Without the flush, "Started: ..." could sit in the buffer of a piped output while serve
    // waits.
    std::fflush(stdout);
}

void run(const Arguments& arguments) {
    const bool legacy = model_host::legacy_model_info(arguments.model) != nullptr;
    if (arguments.action == "diagnose") {
        say(model_host::write_gpu_diagnostic().string());
    } else if (arguments.action == "download") {
        if (legacy) {
            argument_error("2B removed from model selection.");
        }
        model_host::install_model(arguments.model);
        say("Модель загружена и проверена.");
    } else if (arguments.action == "serve") {
        if (legacy) {
            argument_error("2B removed from model selection.");
        }
        const std::string alias =
            model_host::prepare_local_ai(arguments.model, {}, {.backend_mode = arguments.backend});
        // From here on an interruption only ends the wait.
        std::signal(SIGINT, on_interrupt);
        std::signal(SIGTERM, on_interrupt);
        say("Started: " + alias);
        wait_while_ready(arguments.model);
    } else if (arguments.action == "delete") {
        say(core::py_repr(model_host::delete_model(arguments.model)));
    } else {
        // Only "status" gets here, since parse() admits no action outside ACTIONS.
        core::Json document = core::Json::object();
        document["gpu"] = model_host::detected_gpu().to_json();
        document["models"] = model_host::installed_models();
        say(core::dump_file(document));
    }
}

} // namespace

int model_host_cli::run_command_line(int argc, char** argv) {
    const Arguments arguments = parse(argc, argv);
    try {
        run(arguments);
    } catch (const std::exception& failure) {
        // Puts buffered results out before the error message when both streams share a
        // destination.
        std::fflush(stdout);
        std::fprintf(stderr, "%s\n", failure.what());
        try {
            // A failed action may already have started a server, so it is stopped here too, and an
            // error in stopping does not replace the status 1.
            model_host::stop_owned_ai();
        } catch (const std::exception&) {
            // The registry's own exit hook tries once more.
        }
        return 1;
    }
    model_host::stop_owned_ai();
    return 0;
}
