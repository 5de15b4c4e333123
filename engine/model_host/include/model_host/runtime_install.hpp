// Runtime installation: the official package of a backend is downloaded with digest
// verification into DOWNLOAD_DIR, unpacked after every entry was checked into a staging
// folder beside the installed one, and swapped in for RUNTIME_DIR / backend.
//
// Entry points:
//   install_runtime()          finds or installs the server program of a backend
//   _extract_runtime_zip()     unpacks a package as RUNTIME_DIR / backend (the swap)
//   _extract_zip_safe()        a checked ZIP unpack (Windows packages)
//   _extract_tar_gz_safe()     a checked tar.gz unpack (Linux packages)
//   installed_runtime_record() the release and digest a backend's folder was built from
//
// On Linux the packages are the Ubuntu x64 builds of the same releases (tar.gz, program
// "llama-server", shared libraries beside it); a CUDA package's runtime-library package is
// unpacked beside the program on both.
#pragma once

#include "core/errors.hpp"
#include "core/json.hpp"
#include "model_host/http.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace model_host {

// A tar archive whose structure is damaged.
ONDRIVEL_ERROR_KIND(TarError, core::Error);

enum class RuntimeRepair { if_missing, force };

// The server program of `backend`: the one locate_runtime finds (unless `repair` is
// force), else the freshly installed one. Raises ValueError "Неизвестный вариант программы
// запуска модели.", RuntimeError for an unsupported platform, an asset that is not
// official, a package that is refused or holds no program, and the errors of
// _runtime_asset, download_verified, the progress callback, the archive readers and the
// file system.
std::filesystem::path install_runtime(const ProgressCallback& progress = {},
                                      std::string_view backend = "cpu",
                                      RuntimeRepair repair = RuntimeRepair::if_missing);

// Where a package came from, recorded in the installed folder for diagnostics.
struct RuntimeProvenance {
    core::Json package;             // the ReleaseAsset
    std::optional<core::Json> deps; // the CUDA runtime ReleaseAsset
};

// Unpacks `archive` (".zip" or ".tar.gz") into RUNTIME_DIR / (backend + "-pending"),
// gathers the libraries beside the first server program, and swaps the folder in for
// RUNTIME_DIR / backend, moving the old one back when the swap fails. The staging folder
// never survives. Raises the refusals of the readers, RuntimeError "Архив не содержит
// <program>." and OSError kinds.
void _extract_runtime_zip(const std::filesystem::path& archive, std::string_view backend = "cpu",
                          const std::optional<std::filesystem::path>& deps = std::nullopt,
                          const std::optional<RuntimeProvenance>& provenance = std::nullopt);

inline constexpr std::uint64_t MAX_UNCOMPRESSED = 5368709120;

// Unpacks a ZIP archive into the existing folder `destination` after checking every
// entry: at most 4000 entries and `max_uncompressed` declared bytes ("Архив программы запуска
// модели имеет подозрительный размер."), safe names ("Архив содержит небезопасный путь."). Files
// are created exclusively and never through a link; data longer than declared or failing its CRC-32
// raises BadZipFile.
void _extract_zip_safe(const std::filesystem::path& archive,
                       const std::filesystem::path& destination,
                       std::uint64_t max_uncompressed = MAX_UNCOMPRESSED);

// The same for a gzip-compressed tar archive. A symbolic or hard link must name a file
// of the archive and is written as a copy of it; other special entries are refused.
// Damaged structure raises TarError.
void _extract_tar_gz_safe(const std::filesystem::path& archive,
                          const std::filesystem::path& destination,
                          std::uint64_t max_uncompressed = MAX_UNCOMPRESSED);

// {"backend", "release", "package", "digest", "dependencies", "installed_at"} of the
// backend's installed folder, or nothing when it has no readable record.
std::optional<core::Json> installed_runtime_record(std::string_view backend);

inline constexpr std::string_view RUNTIME_RECORD_NAME = "ondrivel-runtime.json";

} // namespace model_host
