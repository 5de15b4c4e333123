// model_host_download_bench [megabytes]: time and peak memory of download_verified for a
// generated file served by the local HTTPS server, next to the floor that any verified
// download has to pay: one plain libcurl transfer of the same address written to a file
// and flushed to disk, plus one SHA-256 pass over that file. Also the cached call (the
// target already verified), whose floor is the SHA-256 pass alone.
//
// The server runs in a child process, so the file's bytes never sit in this process and
// the peak resident set (VmHWM after resetting it through /proc/self/clear_refs) above
// the resident set at the start is the download's own memory.
#include "model_host/download.hpp"
#include "model_host/http.hpp"
#include "process_status.hpp"
#include "web_server.hpp"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

long status_kib(const char* field) {
    return bench::status_kilobytes(field);
}

void reset_peak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

std::string body_of(std::size_t size) {
    std::string block(1 << 20, '\0');
    unsigned state = 12345;
    for (char& c : block) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 16);
    }
    std::string body;
    body.reserve(size);
    while (body.size() < size) {
        body.append(block, 0, std::min(block.size(), size - body.size()));
    }
    return body;
}

std::string hex_digest(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string text;
    char pair[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        text += pair;
    }
    return text;
}

std::size_t to_file(char* data, std::size_t size, std::size_t count, void* file) {
    return std::fwrite(data, size, count, static_cast<std::FILE*>(file)) * size;
}

// The floor's hash: read in 4 MiB blocks, one EVP digest.
double hash_floor(const std::filesystem::path& path) {
    const auto start = Clock::now();
    std::FILE* file = std::fopen(path.c_str(), "rb");
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    std::vector<unsigned char> block(4194304);
    std::size_t got = 0;
    while ((got = std::fread(block.data(), 1, block.size(), file)) > 0) {
        EVP_DigestUpdate(context, block.data(), got);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, digest, &length);
    EVP_MD_CTX_free(context);
    std::fclose(file);
    return seconds_since(start);
}

} // namespace

int main(int argc, char** argv) {
    const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
    const std::size_t size = megabytes << 20;
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("ondrivel-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    fakes::TestAuthority authority(folder / "ca");
    ::setenv("ONDRIVEL_CA_FILE", authority.ca_file().c_str(), 1);
    const std::string digest = hex_digest(body_of(size));

    int ports[2];
    int stop[2];
    if (::pipe(ports) != 0 || ::pipe(stop) != 0) {
        return 1;
    }
    const pid_t server_pid = ::fork();
    if (server_pid == 0) {
        ::close(ports[0]);
        ::close(stop[1]);
        fakes::WebServer server(&authority);
        fakes::Reply reply = fakes::ok(body_of(size));
        reply.chunk_bytes = 1 << 20;
        server.serve("/model.gguf", reply);
        const std::uint16_t port = server.port();
        [[maybe_unused]] const ssize_t written = ::write(ports[1], &port, sizeof port);
        char byte = 0;
        [[maybe_unused]] const ssize_t ended = ::read(stop[0], &byte, 1);
        ::_exit(0);
    }
    ::close(ports[1]);
    ::close(stop[0]);
    std::uint16_t port = 0;
    if (::read(ports[0], &port, sizeof port) != sizeof port) {
        return 1;
    }
    const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/model.gguf";
    const std::filesystem::path target = folder / "model.gguf";

    const long rss_before = status_kib("VmRSS:");
    reset_peak();
    auto start = Clock::now();
    model_host::download_verified(url, target, digest, [](const std::string&) {});
    const double verified = seconds_since(start);
    const long peak = status_kib("VmHWM:");

    start = Clock::now();
    model_host::download_verified(url, target, digest, [](const std::string&) {});
    const double cached = seconds_since(start);

    // The same transfer pulled through _open in 2 MiB blocks, written nowhere.
    start = Clock::now();
    {
        auto response = model_host::_open(url);
        while (!response->read(model_host::DOWNLOAD_BLOCK_BYTES).empty()) {
        }
    }
    const double pulled = seconds_since(start);

    const std::filesystem::path copy = folder / "copy.gguf";
    CURL* curl = curl_easy_init();
    start = Clock::now();
    std::FILE* file = std::fopen(copy.c_str(), "wb");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, authority.ca_file().c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &to_file);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, file);
    const CURLcode result = curl_easy_perform(curl);
    std::fflush(file);
    ::fsync(::fileno(file));
    std::fclose(file);
    const double transfer = seconds_since(start);
    curl_easy_cleanup(curl);
    const double hashing = hash_floor(copy);

    [[maybe_unused]] const ssize_t done = ::write(stop[1], "x", 1);
    ::close(stop[1]);
    int status = 0;
    ::waitpid(server_pid, &status, 0);
    std::filesystem::remove_all(folder);
    if (result != CURLE_OK) {
        std::printf("floor transfer failed: %s\n", curl_easy_strerror(result));
        return 1;
    }

    const double mb = static_cast<double>(size) / 1e6;
    std::printf("file: %zu MiB over local HTTPS\n", megabytes);
    std::printf("download_verified:  %7.3f s  %7.1f MB/s\n", verified, mb / verified);
    std::printf("floor (curl to a flushed file + hash): %6.3f s  %7.1f MB/s  (transfer %.3f s, "
                "hash %.3f s)\n",
                transfer + hashing, mb / (transfer + hashing), transfer, hashing);
    std::printf("ratio: %.2f x the floor\n", verified / (transfer + hashing));
    std::printf("the transfer alone through _open, kept nowhere: %.3f s\n", pulled);
    std::printf("cached call:        %7.3f s  floor (hash) %.3f s  ratio %.2f\n", cached, hashing,
                cached / hashing);
    std::printf("peak resident growth during the download: %.1f MiB (file %zu MiB)\n",
                static_cast<double>(peak - rss_before) / 1024.0, megabytes);
    return 0;
}
