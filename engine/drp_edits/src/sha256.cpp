/*
 * Hashes a file's contents and returns the SHA-256 digest as lowercase hexadecimal text. One
 * OpenSSL context is initialised, fed the file block by block and finalised once, so memory use
 * does not grow with the file. A failed system call raises the error for its errno, a failed
 * OpenSSL call a RuntimeError.
 */
#include "drp_edits/archive.hpp"

#include "core/errors.hpp"
#include "core/handles.hpp"

#include <cerrno>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace drp_edits {

namespace {

using DigestContext = core::UniqueHandle<EVP_MD_CTX*, EVP_MD_CTX_free>;

[[noreturn]] void digest_failure() {
    throw core::RuntimeError("SHA-256 digest failed");
}

} // namespace

std::string sha256(const std::filesystem::path& path) {
    core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        core::throw_os_error(errno, path);
    }
    DigestContext context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        digest_failure();
    }
    std::vector<char> buffer(DIGEST_READ_BYTES);
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
        if (got < 0) {
            // A signal can interrupt the read before any byte arrives; the file offset has not
            // moved, so the same read is repeated.
            if (errno == EINTR) {
                continue;
            }
            core::throw_os_error(errno, path);
        }
        if (got == 0) {
            break;
        }
        if (EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(got)) != 1) {
            digest_failure();
        }
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &size) != 1) {
        digest_failure();
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2u);
    // High half first: a byte 0xA7 becomes "a7".
    for (unsigned int i = 0; i < size; ++i) {
        text.push_back(digits[digest[i] >> 4]);
        text.push_back(digits[digest[i] & 0x0F]);
    }
    return text;
}

} // namespace drp_edits
