// Verified resumable download: a file at the target path is only ever complete and has
// the expected SHA-256.
//
// Entry points:
//   download_verified()  brings one file from an HTTPS address to a target path
//   partial_path()       the ".part" file beside a target
#pragma once

#include "model_host/http.hpp"

#include <cstdint>
#include <filesystem>
#include <string>

namespace model_host {

struct DownloadOptions {
    std::uint64_t max_bytes = 3221225472; // largest whole-file size accepted
};

// Downloads `url` to `target` so that on return the target holds content whose SHA-256
// is `digest` and no partial file remains. A target that already matches is kept
// without network access; an interrupted transfer resumes from the partial file with a
// range request. Reports progress through `progress` (DownloadProgressLines included).
// Raises ValueError "Загрузка разрешена только по HTTPS с корректным SHA-256." before
// touching anything, RuntimeError for the size, free-space, transfer and digest
// refusals, the transport's errors during the transfer and whatever `progress` raises.
void download_verified(const std::string& url, const std::filesystem::path& target,
                       const std::string& digest, const ProgressCallback& progress = {},
                       const DownloadOptions& options = {});

// The target's path with ".part" appended to its file name.
std::filesystem::path partial_path(const std::filesystem::path& target);

// Sizes and limits of downloads.
inline constexpr std::size_t DOWNLOAD_BLOCK_BYTES = 2097152;
inline constexpr std::uint64_t FREE_SPACE_RESERVE = 209715200;
inline constexpr double PROGRESS_INTERVAL_SECONDS = 0.35;

} // namespace model_host
