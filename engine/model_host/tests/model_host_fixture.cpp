/*
 * Prepares the surroundings the model_host tests run in and puts them back afterwards: environment
 * variables, data folders, a local HTTPS server, the seams and links to fake programs. The
 * fixtures stack, so setup runs from WebTest through RuntimeTest to ServerTest and teardown runs
 * the other way; RuntimeTest needs the server that WebTest made, and ServerTest installs into the
 * folder that RuntimeTest puts on PATH. Environment and seams belong to the whole process, so a
 * value left behind would reach the next test.
 */
#include "model_host_fixture.hpp"

#include "core/handles.hpp"
#include "model_host/http.hpp"

#include "model_host/owned_servers.hpp"
#include "model_host/store.hpp"

#include <arpa/inet.h>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace model_host_test {

namespace {

// The data folder of this test program: set before anything asks for ROOT.
class PrivateDataFolder : public testing::Environment {
public:
    void SetUp() override { ::setenv("LOCALAPPDATA", m_folder.path().c_str(), 1); }

private:
    test_support::TempDir m_folder;
};

// GoogleTest owns the registered object and deletes it, so nothing here may free it. Registration
// happens during static initialisation, and SetUp runs later, before the first test.
[[maybe_unused]] testing::Environment* const data_folder =
    testing::AddGlobalTestEnvironment(new PrivateDataFolder);

void clear_data_folders() {
    for (const auto& folder :
         {model_host::MODELS_DIR(), model_host::RUNTIME_DIR(), model_host::DOWNLOAD_DIR()}) {
        // The error_code overload does not throw when a removal fails, which matters because
        // ~WebTest calls this and an exception leaving a destructor ends the program.
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
}

} // namespace

std::string read_file_or_empty(const std::filesystem::path& path) {
    core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::string bytes;
    if (!fd) {
        return bytes;
    }
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        // Zero is the end of the file and a negative value an error; both return what was read so
        // far. A process that vanishes between open and read thus gives an empty text, which
        // process_gone takes as gone.
        if (got <= 0) {
            return bytes;
        }
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
}

bool process_gone(int pid) {
    const std::string stat = read_file_or_empty("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) {
        return true;
    }
    // The command name stands in parentheses and may hold spaces or a ')' itself, so the search
    // starts from the end. In "12 (a) b) Z 1" the last ')' is followed by a space and then the
    // state letter, two places on.
    const std::size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

std::string digest_of(const std::string& bytes) {
    test_support::TempDir scratch;
    write_file(scratch / "data", bytes);
    return model_host::sha256(scratch / "data");
}

WebTest::WebTest() {
    // The reset comes before the port pins, which are seams too and must outlast it.
    model_host::seams::reset();
    clear_data_folders();
    // No test asks the catalogue's fixed ports, where a model server of this computer may
    // be listening.
    for (const char* key : {"4b", "9b", "27b"}) {
        model_host::seams::pin_model_port(key, free_port());
    }
    authority = std::make_unique<fakes::TestAuthority>(folder / "ca");
    ::setenv("ONDRIVEL_CA_FILE", authority->ca_file().c_str(), 1);
    // The server gets a plain pointer, so the authority must be made first and outlive it.
    server = std::make_unique<fakes::WebServer>(authority.get());
}

WebTest::~WebTest() {
    server.reset();
    ::unsetenv("ONDRIVEL_CA_FILE");
    ::unsetenv("ONDRIVEL_MODEL_HUB_URL");
    ::unsetenv("ONDRIVEL_RELEASES_API_HOST");
    ::unsetenv("ONDRIVEL_RELEASES_WEB_HOST");
    // ServerTest leaves its short waits and digest pins in place, so this reset is what ends them.
    // It runs after ~ServerTest has stopped the servers under those waits.
    model_host::seams::reset();
    clear_data_folders();
}

RuntimeTest::RuntimeTest() {
    const char* path = std::getenv("PATH");
    // Copied at once, because the setenv below may invalidate the pointer from getenv.
    m_path = path != nullptr ? path : "";
    std::filesystem::create_directories(folder / "empty-bin");
    ::setenv("PATH", (folder / "empty-bin").c_str(), 1);
    for (const char* name :
         {"ONDRIVEL_LLAMA_EXE", "ONDRIVEL_LLAMA_CUDA_EXE", "ONDRIVEL_LLAMA_VULKAN_EXE"}) {
        ::unsetenv(name);
    }
    ::setenv("ONDRIVEL_RELEASES_API_HOST", server->host().c_str(), 1);
    ::setenv("ONDRIVEL_RELEASES_WEB_HOST", server->host().c_str(), 1);
}

RuntimeTest::~RuntimeTest() {
    ::setenv("PATH", m_path.c_str(), 1);
    // A test may have set these itself, so they are removed again; values from before the fixture
    // do not come back.
    for (const char* name :
         {"ONDRIVEL_LLAMA_EXE", "ONDRIVEL_LLAMA_CUDA_EXE", "ONDRIVEL_LLAMA_VULKAN_EXE"}) {
        ::unsetenv(name);
    }
}

std::string RuntimeTest::asset_url(const std::string& tag, const std::string& name) const {
    // The path must equal the one publish registers, or the address in an asset record leads
    // nowhere.
    return server->origin() + "/ggml-org/llama.cpp/releases/download/" + tag + "/" + name;
}

core::Json RuntimeTest::asset(const std::string& tag, const std::string& name,
                              const std::string& bytes) const {
    // Digest and size come from `bytes`, so the record fits the served file only when publish gets
    // the same bytes; passing others makes a mismatch on purpose.
    return core::Json{{"name", name},
                      {"browser_download_url", asset_url(tag, name)},
                      {"digest", "sha256:" + digest_of(bytes)},
                      {"size", bytes.size()}};
}

void RuntimeTest::publish(const std::string& tag, const std::string& name,
                          const std::string& bytes) {
    server->serve("/ggml-org/llama.cpp/releases/download/" + tag + "/" + name, fakes::ok(bytes));
}

void RuntimeTest::serve_releases(const core::Json& releases) {
    server->serve("/repos/ggml-org/llama.cpp/releases?per_page=20",
                  fakes::ok(core::dump_protocol(releases)));
}

void RuntimeTest::serve_tag_release(const std::string& tag, const core::Json& assets) {
    server->serve(
        "/repos/ggml-org/llama.cpp/releases/tags/" + tag,
        fakes::ok(core::dump_protocol(core::Json{{"tag_name", tag}, {"assets", assets}})));
}

int free_port() {
    core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still zero, so the kernel picks an unused port, and getsockname then writes it
    // into `address` in network byte order. A failed socket call also ends here, since bind
    // rejects the invalid descriptor.
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("no free port");
    }
    socklen_t length = sizeof address;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

void write_gguf(const std::filesystem::path& path, const std::string& tail) {
    // The length 8 is needed: taken as a plain C string, the text would stop at its first zero
    // byte, after five characters.
    write_file(path, std::string("GGUF\x03\x00\x00\x00", 8) + tail);
}

ServerTest::ServerTest() {
    using namespace std::chrono_literals;
    // Logs and reports of earlier tests in this program.
    std::error_code ignored;
    std::filesystem::remove_all(model_host::ROOT(), ignored);
    // Held by reference, so the assignments below change the live settings and not a copy.
    model_host::seams::Seams& seams = model_host::seams::current();
    seams.readiness_interval = 20ms;
    seams.readiness_deadline = 5s;
    seams.evidence_interval = 20ms;
    seams.http_timeout = 500ms;
    seams.terminate_timeout = 2s;
    seams.kill_wait = 2s;
    seams.child_timeout = 5s;
    // A fixed count keeps results independent of the computer that runs the tests.
    seams.logical_processors = std::optional<unsigned>(4);
    seams.drm_root = folder / "drm";
    seams.pci_ids = folder / "no-pci.ids";
}

// Runs before the base destructors, so the servers stop while their folders still exist. The catch
// keeps the error from leaving the destructor.
ServerTest::~ServerTest() {
    try {
        model_host::stop_owned_ai();
    } catch (const core::Error&) {
        // A server that outlived its kill is reaped by its handle.
    }
}

std::filesystem::path ServerTest::install_fake(const std::filesystem::path& where,
                                               const core::Json& script,
                                               const std::string& name) const {
    std::filesystem::create_directories(where);
    const std::filesystem::path program = where / name;
    // Throws when the link already exists, so one folder takes one fake of a given name. The
    // script's name is fixed, so fakes sharing a folder would share the script as well.
    std::filesystem::create_symlink(FAKE_LLAMA_SERVER, program);
    write_file(where / "fake-llama-script.json", script.dump());
    return program;
}

std::filesystem::path ServerTest::install_runtime_fake(const std::string& backend,
                                                       const core::Json& script) const {
    return install_fake(model_host::RUNTIME_DIR() / backend, script);
}

void ServerTest::install_nvidia_smi(const core::Json& script) const {
    const std::filesystem::path bin = folder / "empty-bin";
    std::error_code ignored;
    // Removing the old link first lets a test install a second script; create_symlink would throw
    // otherwise.
    std::filesystem::remove(bin / "nvidia-smi", ignored);
    std::filesystem::create_symlink(FAKE_NVIDIA_SMI, bin / "nvidia-smi");
    write_file(bin / "fake-nvidia-smi.json", script.dump());
}

std::filesystem::path ServerTest::install_model_file(const std::string& key,
                                                     const std::string& tail) const {
    const std::filesystem::path path = model_host::_safe_model_path(key);
    write_gguf(path, tail);
    // Hashed after the write, so any `tail` matches its pin until a test changes the file.
    model_host::seams::pin_model_digest(key, model_host::sha256(path));
    return path;
}

} // namespace model_host_test
