// The model store: one GGUF file per catalogue model in MODELS_DIR and at most one
// partial download beside it. Only paths built from catalogue names, directly inside
// MODELS_DIR, are ever listed or deleted.
//
// Entry points:
//   _known_model()       the catalogue (or retired) entry of a key
//   _safe_model_path()   the model file's (or its partial file's) checked path
//   installed_models()   InstalledModel rows of what the store holds
//   delete_model()       removes a model's files; ModelRemoval
//   install_model()      downloads and verifies a catalogue model
//   expected_model_digest() the digest a model file must have, where one is known
//   model_digest_record()  the recorded digest and whether it is the hub's or the user's
//   models_free_bytes()    the free space where model files go
//
// A catalogue entry without a pinned digest is installed against the digest the model
// hub declares for that exact file (over verified TLS); that digest is then recorded
// beside the model (<file name>.sha256), and later starts and imports compare with it.
#pragma once

#include "core/json.hpp"
#include "model_host/catalog.hpp"
#include "model_host/http.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace model_host {

// What the store knows of a key: its file name and quantisation, and its catalogue entry
// (nullptr for a retired model).
struct KnownModel {
    std::string filename;
    std::string quant;
    const ModelCatalogEntry* entry = nullptr;
    bool legacy() const noexcept { return entry == nullptr; }
};

enum class ModelFile { complete, partial };

// The entry of a MODEL_INFO key, else of a LEGACY_MODELS key. Raises ValueError
// "Неизвестная модель. Чужие файлы не удаляются." otherwise.
KnownModel _known_model(std::string_view model_key);

// MODELS_DIR / filename (+ ".part" for the partial file). Raises the ValueError of
// _known_model, and RuntimeError "Небезопасный путь модели, удаление заблокировано." when
// the path is a link or does not lie directly inside MODELS_DIR.
std::filesystem::path _safe_model_path(std::string_view model_key,
                                       ModelFile which = ModelFile::complete);

// One InstalledModel row (key, name, bytes, partial_bytes, legacy, installed, path) per
// key whose model file or partial file is a non-empty regular file, catalogue keys first.
// Reads metadata only. Raises the errors of _safe_model_path.
core::Json installed_models();

// Deletes the model file and the partial file of a key after stopping this process's
// server of it, and the recorded digest with them; returns the ModelRemoval {key, name,
// files (the removed file names, the model file first), bytes}. Raises the errors of
// _safe_model_path; RuntimeError when another instance serves the model or a deletion
// fails; the TimeoutExpired of stop_model.
core::Json delete_model(std::string_view model_key);

// Downloads the catalogue model (or keeps the installed file with the expected digest)
// and returns its path. Without a pinned digest the hub's declared digest is used and
// recorded. Raises ValueError "Для установки доступны только 4B, 9B и 27B." for any
// other key, RuntimeError CHANGED_IMPORT for an imported file that changed (nothing is
// downloaded over it), RuntimeError when the hub declares no usable digest, and every
// error of download_verified.
std::filesystem::path install_model(std::string_view model_key = "4b",
                                    const ProgressCallback& progress = {});

// The catalogue's pinned digest of a key, else its recorded digest; nothing when neither
// exists (or for a retired key). Raises the errors of _safe_model_path.
std::optional<std::string> expected_model_digest(std::string_view model_key);

// Where a recorded digest came from: the hub's declaration for the catalogue file, or the
// user's own file taken in by an import.
enum class DigestSource { hub, import };

struct DigestRecord {
    std::string digest; // lower-case hexadecimal
    DigestSource source = DigestSource::hub;
};

// The digest recorded beside a catalogue model's file, or nothing (no record, an unreadable
// one, a retired key). Raises the errors of _safe_model_path.
std::optional<DigestRecord> model_digest_record(std::string_view model_key);

// Whether the digest a model file must have is the one recorded when the user imported a
// file of their own (the catalogue pins none for the key). Raises the errors of
// _safe_model_path.
bool digest_is_imported(std::string_view model_key);

// The refusal for such a file whose content no longer has that digest. No download can
// mend it: the catalogue's file is another file than the one the user chose.
inline constexpr std::string_view CHANGED_IMPORT =
    "Файл модели изменился после добавления: его SHA-256 не совпадает с записанным при "
    "добавлении. Это ваш собственный файл, его нельзя переустановить из каталога: добавьте "
    "его снова кнопкой «Добавить GGUF» на вкладке «Модели».";

// MODELS_DIR / (filename + ".sha256"), checked as _safe_model_path checks.
std::filesystem::path _digest_record_path(std::string_view model_key);

// Records a digest for a key beside its model file (written whole or not at all): the
// digest on one line, then "import" on a second line for the user's own file.
void _record_model_digest(std::string_view model_key, const std::string& digest,
                          DigestSource source = DigestSource::hub);

// The SHA-256 the hub declares for the file at `url`: the X-Linked-Etag header of the first
// answer to a HEAD request that carries one, quoted or not, after at most 5 redirects (to
// https addresses only; relative ones resolved). Raises RuntimeError when no answer carries
// 64 hexadecimal digits there, OSError for a redirect that is not https or one too many,
// and the errors of _head_answer.
std::string _hub_declared_digest(const std::string& url,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(60));

inline constexpr int MAX_HUB_REDIRECTS = 5;

// The bytes free on the volume that holds (or will hold) MODELS_DIR, or nothing when the
// system cannot tell.
std::optional<std::uint64_t> models_free_bytes();

// The model file's download address at the model hub.
std::string model_download_url(const ModelCatalogEntry& entry);

// The download size limit of an entry: bytes × 1.25 (truncated) + 268435456.
std::uint64_t model_size_limit(const ModelCatalogEntry& entry);

} // namespace model_host
