/*
 * Reads, writes, copies and hashes files through POSIX descriptors, and works out paths, names and
 * random identifiers. Failed opens, reads and writes raise through throw_os_error, while reads and
 * writes interrupted by a signal are retried. New files are created exclusively, filled by
 * write_all and flushed by sync_fd before they are closed. After that write_file_atomic renames
 * its temporary over the target, and copy_to_new_file marks its guard done so that the copy stays.
 */
#include "core/files.hpp"

#include "core/errors.hpp"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace core {

namespace {

// getrandom may deliver fewer bytes than asked for, so the loop advances by what came until the
// buffer is full.
void random_bytes(unsigned char* out, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::getrandom(out + done, size - done, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw_os_error(errno);
        }
        done += static_cast<std::size_t>(got);
    }
}

std::string hex(const unsigned char* data, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 0x0F]);
    }
    return out;
}

UniqueFd open_for_reading(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        throw_os_error(errno, path);
    }
    return fd;
}

// Reads `fd` to its end one block at a time, handing each block to `visit`.
template <typename Visit>
void read_blocks(int fd, const std::filesystem::path& path, std::size_t block_bytes,
                 Visit&& visit) {
    // block_bytes must be above zero: a read into an empty buffer returns 0, which the loop takes
    // for the end of the file.
    std::vector<char> block(block_bytes);
    for (;;) {
        const ssize_t got = ::read(fd, block.data(), block.size());
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw_os_error(errno, path);
        }
        if (got == 0) {
            return;
        }
        // The view points into the buffer that the next read overwrites, so the visitor must not
        // keep it.
        visit(std::string_view(block.data(), static_cast<std::size_t>(got)));
    }
}

// Removes the new file unless the copy finished.
struct PartialCopy {
    const std::filesystem::path& target;
    bool done = false;
    ~PartialCopy() {
        if (!done) {
            // The error_code overload keeps the destructor from throwing while another exception
            // unwinds.
            std::error_code ignored;
            std::filesystem::remove(target, ignored);
        }
    }
};

using DigestContext = UniqueHandle<EVP_MD_CTX*, EVP_MD_CTX_free>;

[[noreturn]] void digest_failure() {
    throw RuntimeError("SHA-256 digest failed");
}

} // namespace

std::string uuid4_hex() {
    unsigned char bytes[16];
    random_bytes(bytes, sizeof bytes);
    // The high half of byte 6 becomes version 4 (0xAB turns into 0x4B), and the top two bits of
    // byte 8 become the variant 10 (0xFF turns into 0xBF). The other 122 bits stay random.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    return hex(bytes, sizeof bytes);
}

std::string uuid4_text() {
    const std::string digits = uuid4_hex();
    return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" +
           digits.substr(16, 4) + "-" + digits.substr(20);
}

std::string read_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        throw_os_error(errno, path);
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        throw_os_error(errno, path);
    }
    // Opening a directory read-only succeeds, so it has to be refused here, before its size is
    // looked at.
    if (S_ISDIR(info.st_mode)) {
        throw_os_error(EISDIR, path);
    }
    // Refuses an oversized file before any memory is reserved for it.
    if (static_cast<std::uint64_t>(info.st_size) > max_bytes) {
        throw ValueError("Файл слишком большой: " + path.string());
    }
    std::string data;
    data.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw_os_error(errno, path);
        }
        if (got == 0) {
            break;
        }
        // The size from fstat is only a snapshot: a file can grow meanwhile, and some special
        // files report 0. The limit is therefore counted again over the bytes really read; exactly
        // max_bytes still passes.
        if (data.size() + static_cast<std::size_t>(got) > max_bytes) {
            throw ValueError("Файл слишком большой: " + path.string());
        }
        data.append(buffer, static_cast<std::size_t>(got));
    }
    return data;
}

void write_all(int fd, std::string_view bytes, const std::filesystem::path& path) {
    while (!bytes.empty()) {
        const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
        if (wrote < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw_os_error(errno, path);
        }
        // write may take only part of the bytes; the rest goes out on the next turn.
        bytes.remove_prefix(static_cast<std::size_t>(wrote));
    }
}

void sync_fd(int fd, const std::filesystem::path& path) {
    if (::fsync(fd) != 0) {
        throw_os_error(errno, path);
    }
}

// Flushes the folder's own entries, which syncing a file inside it need not do. An empty path, as
// parent_path() gives for a bare name, means the current directory.
void sync_directory(const std::filesystem::path& folder) {
    UniqueFd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        throw_os_error(errno, folder);
    }
    sync_fd(fd.get(), folder);
}

// O_EXCL makes an existing path fail with EEXIST instead of being opened; mode 0600 leaves access
// to the owner alone.
UniqueFd create_exclusive(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) {
        throw_os_error(errno, path);
    }
    return fd;
}

void copy_to_new_file(const std::filesystem::path& source, const std::filesystem::path& target,
                      const CopyOptions& options) {
    const UniqueFd input = open_for_reading(source);
    struct stat source_status {};
    // The times are taken before the first read, because reading can itself move the access time.
    if (options.keep_times && ::fstat(input.get(), &source_status) != 0) {
        throw_os_error(errno, source);
    }
    UniqueFd output = create_exclusive(target);
    // The guard starts only after the exclusive creation succeeded, so a target that already
    // existed is not removed.
    PartialCopy guard{target};
    read_blocks(input.get(), source, options.block_bytes,
                [&](std::string_view block) { write_all(output.get(), block, target); });
    if (options.keep_times) {
        // Set after the last block, since each write would move the modification time again.
        const timespec times[2] = {source_status.st_atim, source_status.st_mtim};
        if (::futimens(output.get(), times) != 0) {
            throw_os_error(errno, target);
        }
    }
    sync_fd(output.get(), target);
    // Closing can still report an error, so the copy counts as done only afterwards; a throw here
    // removes it.
    output.close();
    guard.done = true;
}

std::string file_sha256(const std::filesystem::path& path, std::size_t block_bytes) {
    const UniqueFd fd = open_for_reading(path);
    DigestContext context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        digest_failure();
    }
    read_blocks(fd.get(), path, block_bytes, [&](std::string_view block) {
        if (EVP_DigestUpdate(context.get(), block.data(), block.size()) != 1) {
            digest_failure();
        }
    });
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &size) != 1) {
        digest_failure();
    }
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2U);
    for (unsigned int i = 0; i < size; ++i) {
        text.push_back(DIGITS[digest[i] >> 4]);
        text.push_back(DIGITS[digest[i] & 0x0F]);
    }
    return text;
}

void write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                       std::string_view temporary_suffix) {
    const std::filesystem::path folder = path.parent_path();
    if (!folder.empty()) {
        std::error_code code;
        std::filesystem::create_directories(folder, code);
        if (code) {
            throw_os_error(code, folder);
        }
    }
    // The temporary sits in the target's own folder because rename cannot cross file systems, and
    // its random part keeps parallel writers of one path apart.
    const std::filesystem::path temporary =
        folder / (path.filename().string() + "." + uuid4_hex() + std::string(temporary_suffix));
    // Removes the temporary file on every way out; after the rename it is already gone.
    struct Cleanup {
        const std::filesystem::path& file;
        ~Cleanup() { ::unlink(file.c_str()); }
    } cleanup{temporary};
    // The order matters: the bytes are synced before the rename gives them the final name, so a
    // reader of that name finds either the old content or the whole new one.
    UniqueFd fd = create_exclusive(temporary);
    write_all(fd.get(), bytes, temporary);
    sync_fd(fd.get(), temporary);
    fd.close();
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        throw_os_error(errno, path);
    }
}

std::filesystem::path path_from_request(std::string_view text, const std::string& refusal) {
    // System calls stop at the first NUL, so "a\0b" would reach them as "a", a different path from
    // the one requested.
    if (text.find('\0') != std::string_view::npos) {
        throw ValueError(refusal);
    }
    return std::filesystem::path(std::string(text));
}

// An unset or empty HOME falls back to the user database, then to "/".
std::filesystem::path home_folder() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return home;
    }
    if (const passwd* entry = ::getpwuid(::getuid());
        entry != nullptr && entry->pw_dir != nullptr) {
        return entry->pw_dir;
    }
    return "/";
}

// "~/x" uses the current user's home and "~user/x" that user's. An unknown user leaves the text
// unchanged.
std::string expand_user(const std::string& text) {
    if (text.empty() || text.front() != '~') {
        return text;
    }
    const std::size_t slash = text.find('/');
    const std::string user =
        text.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    const std::string rest = slash == std::string::npos ? std::string() : text.substr(slash);
    std::string home;
    if (user.empty()) {
        home = home_folder().string();
    } else {
        const passwd* entry = ::getpwnam(user.c_str());
        if (entry == nullptr || entry->pw_dir == nullptr) {
            return text;
        }
        home = entry->pw_dir;
    }
    // "~/" under a home of "/" must not become "//".
    while (home.size() > 1 && home.back() == '/') {
        home.pop_back();
    }
    return home == "/" && !rest.empty() ? rest : home + rest;
}

std::filesystem::path resolve_path(const std::filesystem::path& path) {
    return with_os_errors([&] {
        const std::filesystem::path expanded = expand_user(path.string());
        // weakly_canonical resolves links in the part of the path that exists and normalizes the
        // rest, so the target need not exist yet.
        return std::filesystem::weakly_canonical(expanded.empty()
                                                     ? std::filesystem::current_path()
                                                     : std::filesystem::absolute(expanded));
    });
}

// "dir/a.tar.gz" gives "a.tar". A last part whose only dot leads it, or that ends in a dot, is
// returned whole: ".profile", "name.".
std::string name_stem(std::string_view name) {
    const std::size_t slash = name.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
    const std::size_t dot = last.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == last.size()) {
        return std::string(last);
    }
    return std::string(last.substr(0, dot));
}

// Splits where name_stem does and keeps the dot: "a.tar.gz" gives ".gz", while ".profile" and
// "name." give nothing.
std::string path_suffix(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) {
        return "";
    }
    return name.substr(dot);
}

} // namespace core
