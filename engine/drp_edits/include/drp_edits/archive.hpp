// The archive layer of drp_edits: limits and the file digest that proves an archive
// unchanged between a scan and a write.
#pragma once

#include "core/files.hpp"

#include <cstdint>
#include <filesystem>
#include <string>

namespace drp_edits {

// The largest uncompressed XML member that is read (200 MiB); one byte more is not.
inline constexpr std::uint64_t MAX_XML_BYTES = 209715200;
// Size of one digest read.
inline constexpr std::size_t DIGEST_READ_BYTES = 1048576;

// SHA-256 of the whole file at `path`, read in 1 MiB pieces: 64 lower-case hex digits.
// Raises the OSError kind of a failed open or read.
inline std::string sha256(const std::filesystem::path& path) {
    return core::file_sha256(path, DIGEST_READ_BYTES);
}

} // namespace drp_edits
