// fake_server_child: stands in for a model server process in the tests of the owned
// server registry. It writes the descriptors it inherited (one number a line) to the
// file named after "--report", then waits to be stopped. With "--ignore-term" it ignores
// SIGTERM, as a hung server would; with "--exit-after-ms N" it ends by itself with
// status 3.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <thread>
#include <unistd.h>

int main(int argc, char** argv) {
    const char* report = nullptr;
    bool ignore_term = false;
    long exit_after_ms = -1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--ignore-term") == 0) {
            ignore_term = true;
        } else if (std::strcmp(argv[i], "--report") == 0 && i + 1 < argc) {
            report = argv[++i];
        } else if (std::strcmp(argv[i], "--exit-after-ms") == 0 && i + 1 < argc) {
            exit_after_ms = std::strtol(argv[++i], nullptr, 10);
        }
    }
    if (ignore_term) {
        std::signal(SIGTERM, SIG_IGN);
    }
    if (report != nullptr) {
        const std::string partial = std::string(report) + ".tmp";
        FILE* out = std::fopen(partial.c_str(), "w");
        if (out == nullptr) {
            return 2;
        }
        DIR* folder = ::opendir("/proc/self/fd");
        const int own = folder != nullptr ? ::dirfd(folder) : -1;
        while (folder != nullptr) {
            const dirent* entry = ::readdir(folder);
            if (entry == nullptr) {
                break;
            }
            const int fd = std::atoi(entry->d_name);
            if (entry->d_name[0] != '.' && fd != own && fd != ::fileno(out)) {
                std::fprintf(out, "%d\n", fd);
            }
        }
        if (folder != nullptr) {
            ::closedir(folder);
        }
        std::fclose(out);
        std::rename(partial.c_str(), report);
    }
    const auto started = std::chrono::steady_clock::now();
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (exit_after_ms >= 0 && std::chrono::steady_clock::now() - started >=
                                      std::chrono::milliseconds(exit_after_ms)) {
            return 3;
        }
    }
}
