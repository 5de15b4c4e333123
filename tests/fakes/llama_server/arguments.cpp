/*
 * Turns a command line into an Arguments value by means of one table, in which each entry holds an
 * option's spellings, its help text and the function that stores its value. parse_arguments looks
 * every argument up in that table and runs the entry's function; conversion functions report a bad
 * value by throwing, and the parser turns the exception into the refusal text. The same entries
 * produce the usage text, both for a single refused option and for the full listing, so an option
 * added to the table is parsed and documented at once.
 */
#include "arguments.hpp"

#include <functional>
#include <map>
#include <stdexcept>

namespace fake_llama {

namespace {

// value_hint does two jobs: it is printed after the names, and its being non-empty makes the
// parser consume the next argument. apply may throw; the exception's text ends up in the refusal.
struct Option {
    std::vector<std::string> names;
    std::string value_hint; // empty: a flag without value
    std::string help;
    std::function<void(Arguments&, const std::string&)> apply;
};

// std::stoi stops at the first character it cannot use: "8080x" gives 8080 with used at 4, while
// the size is 5, so it is refused here.
int integer(const std::string& text) {
    std::size_t used = 0;
    const int value = std::stoi(text, &used);
    if (used != text.size()) {
        throw std::invalid_argument("stoi");
    }
    return value;
}

// Builds an apply function for a text option with a fixed set of values, compared exactly, so "ON"
// is refused where "on" is allowed. The lambda captures by copy because it stays in the static
// table long after this call has returned.
std::function<void(Arguments&, const std::string&)>
choice(std::string Arguments::*field, std::string flag, std::vector<std::string> allowed) {
    return [=](Arguments& arguments, const std::string& value) {
        for (const std::string& one : allowed) {
            if (value == one) {
                arguments.*field = value;
                return;
            }
        }
        throw std::invalid_argument("error: unknown value for " + flag + ": '" + value + "'");
    };
}

const std::vector<Option>& options() {
    // Built on the first call and kept for the life of the program, so pointers to its entries
    // stay valid. The order here is the order of the full usage text.
    static const std::vector<Option> table = {
        {{"-m", "--model"},
         "FNAME",
         "model path to load",
         [](Arguments& a, const std::string& v) { a.model = v; }},
        {{"--host"},
         "HOST",
         "ip address to listen, or bind to an UNIX socket if the address "
         "ends with .sock (default: 127.0.0.1)",
         [](Arguments& a, const std::string& v) { a.host = v; }},
        {{"--port"},
         "PORT",
         "port to listen (default: 8080)",
         [](Arguments& a, const std::string& v) { a.port = integer(v); }},
        {{"-a", "--alias"},
         "STRING",
         "set alias for model name (to be used by REST API)",
         [](Arguments& a, const std::string& v) { a.alias = v; }},
        {{"-c", "--ctx-size"},
         "N",
         "size of the prompt context (default: 0, 0 = loaded from model)",
         [](Arguments& a, const std::string& v) { a.context = integer(v); }},
        {{"-ngl", "--gpu-layers", "--n-gpu-layers"},
         "N",
         "max. number of layers to store in VRAM (default: -1)",
         [](Arguments& a, const std::string& v) { a.gpu_layers.push_back(integer(v)); }},
        {{"-fit", "--fit"},
         "[on|off]",
         "whether to adjust unset arguments to fit in device memory ('on' or 'off', default: "
         "'on')",
         choice(&Arguments::fit, "--fit", {"on", "off"})},
        {{"-np", "--parallel"},
         "N",
         "number of server slots (default: -1, -1 = auto)",
         [](Arguments& a, const std::string& v) { a.parallel = integer(v); }},
        {{"--jinja"},
         "",
         "use jinja template for chat (default: enabled)",
         [](Arguments& a, const std::string&) { a.jinja = true; }},
        {{"--no-jinja"},
         "",
         "disable jinja template for chat",
         [](Arguments& a, const std::string&) { a.jinja = false; }},
        {{"-rea", "--reasoning"},
         "[on|off|auto]",
         "use reasoning/thinking in the chat ('on', 'off', or 'auto', default: 'auto')",
         choice(&Arguments::reasoning, "--reasoning", {"on", "off", "auto"})},
        {{"-t", "--threads"},
         "N",
         "number of CPU threads to use during generation (default: -1)",
         [](Arguments& a, const std::string& v) { a.threads = integer(v); }},
        {{"-lv", "--verbosity", "--log-verbosity"},
         "N",
         "Set the verbosity threshold. Messages with a higher verbosity will be ignored.",
         [](Arguments& a, const std::string& v) { a.verbosity = integer(v); }},
        {{"--log-colors"},
         "[on|off|auto]",
         "Set colored logging ('on', 'off', or 'auto', default: 'auto')",
         choice(&Arguments::log_colors, "--log-colors", {"on", "off", "auto"})},
        {{"--list-devices"},
         "",
         "print list of available devices and exit",
         [](Arguments& a, const std::string&) { a.list_devices = true; }},
        {{"--version"},
         "",
         "show version and build info",
         [](Arguments& a, const std::string&) { a.version = true; }},
        {{"-h", "--help", "--usage"},
         "",
         "print usage and exit",
         [](Arguments& a, const std::string&) { a.help = true; }},
    };
    return table;
}

std::string usage_of(const Option& option) {
    std::string names;
    for (const std::string& name : option.names) {
        names += (names.empty() ? "" : ", ") + name;
    }
    if (!option.value_hint.empty()) {
        names += " " + option.value_hint;
    }
    // Pads the names to a 40-character column: "-m, --model FNAME" has 17 characters and gets 23
    // spaces. Longer names get one space so that they don't run into the help.
    if (names.size() < 40) {
        names.resize(40, ' ');
    } else {
        names += " ";
    }
    return names + option.help;
}

} // namespace

// Works from left to right and stops at the first refusal, dropping what was already set; error is
// written only then. A repeated option overwrites its earlier value, except -ngl, which appends.
// Flags such as --help are merely recorded, and parsing goes on.
std::optional<Arguments> parse_arguments(const std::vector<std::string>& argv,
                                         ArgumentError& error) {
    Arguments arguments;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        const std::string& arg = argv[i];
        // Names must match whole, so "--port=80" is an unknown argument; the value has to be a
        // separate one.
        const Option* found = nullptr;
        for (const Option& option : options()) {
            for (const std::string& name : option.names) {
                if (name == arg) {
                    found = &option;
                }
            }
        }
        if (found == nullptr) {
            error.text = "error: invalid argument: " + arg;
            return std::nullopt;
        }
        try {
            std::string value;
            if (!found->value_hint.empty()) {
                if (i + 1 >= argv.size()) {
                    throw std::invalid_argument("expected value for argument");
                }
                // The next argument is taken whatever it looks like: in "--port --jinja" the
                // second word becomes the port's value and integer() refuses it. Advancing i keeps
                // the value from being read as an option, while arg still refers to the option's
                // name for the error text.
                value = argv[++i];
            }
            found->apply(arguments, value);
        } catch (const std::exception& failure) {
            // A missing value, a malformed number and a disallowed choice all arrive here, and the
            // refusal shows the usage line of the option concerned. An unknown name returns
            // earlier with a single line.
            error.text = "error while handling argument \"" + arg + "\": " + failure.what() +
                         "\n\nusage:\n" + usage_of(*found) +
                         "\n\nto show complete usage, run with -h";
            return std::nullopt;
        }
    }
    return arguments;
}

std::string full_usage() {
    std::string text = "----- common params -----\n\n";
    for (const Option& option : options()) {
        text += usage_of(option) + "\n";
    }
    return text;
}

} // namespace fake_llama
