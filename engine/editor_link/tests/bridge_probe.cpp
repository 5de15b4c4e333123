// bridge_probe: a fresh process for the bridge tests that need an interpreter of their
// own (which folder the module is loaded from, what the search path holds).
//
//   bridge_probe connect CANDIDATE...   connect through these candidate folders and print
//                                       the text form of the application object
//   bridge_probe path                   print the interpreter's search path, one a line
// A failure prints "<kind>: <message>" on standard error and exits with 1.
#include "bridge.hpp"

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    namespace bridge = editor_link::bridge;
    try {
        const std::string command = argc > 1 ? argv[1] : "";
        if (command == "connect") {
            const std::vector<std::string> candidates(argv + 2, argv + argc);
            const editor_link::Handle application = editor_link::connect_resolve_from(candidates);
            std::printf("%s\n", bridge::text_form(bridge::unwrap(application)).c_str());
            return 0;
        }
        if (command == "path") {
            bridge::start_interpreter();
            for (const auto item : editor_link::py::module_::import("sys").attr("path")) {
                std::printf("%s\n", bridge::text_form(item).c_str());
            }
            return 0;
        }
        std::fprintf(stderr, "usage: bridge_probe connect CANDIDATE... | path\n");
        return 2;
    } catch (const core::Error& failure) {
        std::fprintf(stderr, "%s\n", failure.kind_and_message().c_str());
        return 1;
    }
}
