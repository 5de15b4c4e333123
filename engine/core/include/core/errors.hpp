// Failure kinds shared by every engine module.
//
// what() is the sentence for the user; kind() is the name written to logs and to
// ReadError reasons ("ValueError", "BadZipFile", ...). A subclass reports its own name.
// Hand-written decoders may attach the byte offset where they stopped; it never enters
// the message text.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace core {

class Error : public std::runtime_error {
public:
    explicit Error(std::string message) : Error("Error", std::move(message)) {}

    // Name of the kind, as logs and reasons show it.
    const std::string& kind() const noexcept { return m_kind; }
    // "<kind>: <message>", the form ReadError reasons and wrapped messages use.
    std::string kind_and_message() const { return m_kind + ": " + what(); }

    // Byte offset in the input where a decoder refused it, when known.
    std::optional<std::uint64_t> offset() const noexcept { return m_offset; }
    void set_offset(std::uint64_t offset) noexcept { m_offset = offset; }

    // The failure that caused this one, when there is one.
    const std::exception_ptr& cause() const noexcept { return m_cause; }
    void set_cause(std::exception_ptr cause) noexcept { m_cause = std::move(cause); }

protected:
    Error(std::string kind, std::string message)
        : std::runtime_error(std::move(message)), m_kind(std::move(kind)) {}

private:
    std::string m_kind;
    std::optional<std::uint64_t> m_offset;
    std::exception_ptr m_cause;
};

// Declares a kind `Name` derived from `Base` that reports "Name" (or a subclass's name).
#define ONDRIVEL_ERROR_KIND(Name, Base)                                                            \
    class Name : public Base {                                                                     \
    public:                                                                                        \
        explicit Name(std::string message) : Base(#Name, std::move(message)) {}                    \
                                                                                                   \
    protected:                                                                                     \
        Name(std::string kind, std::string message) : Base(std::move(kind), std::move(message)) {} \
    }

ONDRIVEL_ERROR_KIND(ValueError, Error);
ONDRIVEL_ERROR_KIND(UnicodeError, ValueError);
ONDRIVEL_ERROR_KIND(UnicodeDecodeError, UnicodeError);
ONDRIVEL_ERROR_KIND(UnicodeEncodeError, UnicodeError);
ONDRIVEL_ERROR_KIND(JSONDecodeError, ValueError);
ONDRIVEL_ERROR_KIND(RuntimeError, Error);
ONDRIVEL_ERROR_KIND(NotImplementedError, RuntimeError);
ONDRIVEL_ERROR_KIND(ParseError, Error);
ONDRIVEL_ERROR_KIND(BadZipFile, Error);
ONDRIVEL_ERROR_KIND(AssertionError, Error);
ONDRIVEL_ERROR_KIND(EOFError, Error);
ONDRIVEL_ERROR_KIND(TypeError, Error);
ONDRIVEL_ERROR_KIND(KeyError, Error);
ONDRIVEL_ERROR_KIND(TimeoutExpired, Error);

// Operating-system failures. errno_code() is 0 when the failure has no errno.
class OSError : public Error {
public:
    explicit OSError(std::string message, int errno_code = 0)
        : OSError("OSError", std::move(message), errno_code) {}
    int errno_code() const noexcept { return m_errno; }

protected:
    OSError(std::string kind, std::string message, int errno_code = 0)
        : Error(std::move(kind), std::move(message)), m_errno(errno_code) {}

private:
    int m_errno;
};

#define ONDRIVEL_OS_ERROR_KIND(Name)                                                               \
    class Name : public OSError {                                                                  \
    public:                                                                                        \
        explicit Name(std::string message, int errno_code = 0)                                     \
            : OSError(#Name, std::move(message), errno_code) {}                                    \
    }

ONDRIVEL_OS_ERROR_KIND(FileNotFoundError);
ONDRIVEL_OS_ERROR_KIND(FileExistsError);
ONDRIVEL_OS_ERROR_KIND(PermissionError);
ONDRIVEL_OS_ERROR_KIND(IsADirectoryError);
ONDRIVEL_OS_ERROR_KIND(NotADirectoryError);
ONDRIVEL_OS_ERROR_KIND(TimeoutError);

// The text of an OS error: "[Errno N] <strerror>: '<path>'" (path part only when given).
std::string os_error_text(int errno_code, const std::filesystem::path& path = {});

// Throws the OSError kind that matches errno_code (ENOENT -> FileNotFoundError, ...).
[[noreturn]] void throw_os_error(int errno_code, const std::filesystem::path& path = {});
// Same, from a std::error_code of std::filesystem.
[[noreturn]] void throw_os_error(const std::error_code& code,
                                 const std::filesystem::path& path = {});

// Runs `body` and rethrows std::filesystem_error as the matching OSError kind.
template <typename Body> decltype(auto) with_os_errors(Body&& body) {
    try {
        return body();
    } catch (const std::filesystem::filesystem_error& failure) {
        throw_os_error(failure.code(), failure.path1());
    }
}

} // namespace core
