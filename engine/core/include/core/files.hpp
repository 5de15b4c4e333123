// File helpers: whole-file reads with a limit, copies and digests, temporary files and
// atomic replacement.
#pragma once

#include "core/handles.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace core {

// 32 lower-case hexadecimal digits of a new random (version 4) UUID.
std::string uuid4_hex();
// The same UUID in its 8-4-4-4-12 text form.
std::string uuid4_text();

// Reads a whole regular file; raises OSError kinds, or ValueError when it is larger
// than `max_bytes`.
std::string read_file(const std::filesystem::path& path, std::uint64_t max_bytes);

// Writes `bytes` to `fd` completely; raises OSError.
void write_all(int fd, std::string_view bytes, const std::filesystem::path& path = {});
// fsync(2) of a descriptor; raises OSError.
void sync_fd(int fd, const std::filesystem::path& path = {});
// fsync(2) of a folder, so a rename or link inside it is on stable storage.
void sync_directory(const std::filesystem::path& folder);

// Creates `path` exclusively (O_CREAT|O_EXCL, mode 0600, close-on-exec).
UniqueFd create_exclusive(const std::filesystem::path& path);

struct CopyOptions {
    // One read and one write at a time: memory stays one block whatever the file's size.
    std::size_t block_bytes = 65536;
    // The copy takes the source's access and modification times.
    bool keep_times = false;
};

// Copies `source` byte for byte into the new file `target` (created as create_exclusive
// creates it) and forces it to the disk; a partial copy is removed. Raises
// FileExistsError when `target` exists and the OSError kinds of the copy.
void copy_to_new_file(const std::filesystem::path& source, const std::filesystem::path& target,
                      const CopyOptions& options = {});

// The SHA-256 of the whole file at `path`, read `block_bytes` at a time: 64 lower-case
// hexadecimal digits. Raises the OSError kinds of the open and the reads, and RuntimeError
// "SHA-256 digest failed" when the digest itself fails.
std::string file_sha256(const std::filesystem::path& path, std::size_t block_bytes);

// Replaces `path` by `bytes` in one step: a temporary file "<name>.<uuid hex><suffix>"
// beside it, written, flushed and fsync'ed, then renamed onto the target. The temporary
// file is removed in every case; the target keeps its old content on any failure.
void write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                       std::string_view temporary_suffix = ".tmp");

// A path text with NUL refused: raises ValueError with `refusal`.
std::filesystem::path path_from_request(std::string_view text, const std::string& refusal);

// The user's home folder: HOME, else the password database.
std::filesystem::path home_folder();

// The host's expanduser: "~" and "~/..." become the home folder, "~name/..." that user's
// home folder; anything else (an unknown user included) stays as it is.
std::string expand_user(const std::string& text);

// The host's Path.expanduser().resolve(): "~" expanded, made absolute, links resolved as
// far as the path exists (the empty path names the working folder). Raises OSError kinds.
std::filesystem::path resolve_path(const std::filesystem::path& path);

// The last "/"-separated component of a name without its final extension (a leading dot
// is no extension): "SeqContainer/7f3a.xml" gives "7f3a", "a.b.drp" gives "a.b".
std::string name_stem(std::string_view name);

// The host's Path.suffix: "" for ".json" and "a.", else the last ".xyz" of the name.
std::string path_suffix(const std::filesystem::path& path);

} // namespace core
