/*
 * Turns model keys into files of one models folder and lists, deletes, sizes and installs them.
 * Each key goes through _known_model and _safe_model_path, so only filenames from the catalogue or
 * the legacy table become paths. When a catalogue entry pins no digest, a ".sha256" record beside
 * the model takes its place: install_model writes it after a download, expected_model_digest reads
 * it and delete_model removes it. Downloads take their address from the hub setting and their size
 * cap from the catalogue entry.
 */
#include "model_host/store.hpp"

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/py.hpp"
#include "model_host/download.hpp"
#include "model_host/owned_servers.hpp"
#include "model_host/settings.hpp"
#include "seams.hpp"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>

namespace model_host {

namespace {

// Length of a regular file (links followed), 0 for anything else or nothing.
std::uint64_t regular_length(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        // Only a missing path counts as length 0. Other failures, such as denied access, throw, so
        // an unreadable model is not reported as absent.
        if (errno == ENOENT || errno == ENOTDIR) {
            return 0;
        }
        core::throw_os_error(errno, path);
    }
    return S_ISREG(info.st_mode) ? static_cast<std::uint64_t>(info.st_size) : 0;
}

// Every byte other than ASCII letters, digits and "_.-~/" as "%XX".
std::string percent_encode_path(std::string_view text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        // Where char is signed, a byte such as 0xD0 would be negative and the shift below would
        // give a negative index into HEX. As unsigned it becomes "%D0", and a space becomes "%20".
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                           (byte >= '0' && byte <= '9') || c == '_' || c == '.' || c == '-' ||
                           c == '~' || c == '/';
        if (plain) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(HEX[byte >> 4]);
            out.push_back(HEX[byte & 0x0F]);
        }
    }
    return out;
}

} // namespace

// The catalogue is searched first, so a key present in both tables resolves to its catalogue
// entry. Legacy models carry a null entry pointer. An unknown key throws, which stops callers
// before they form a path.
KnownModel _known_model(std::string_view model_key) {
    if (const ModelCatalogEntry* entry = model_info(model_key)) {
        return KnownModel{entry->filename, entry->quant, entry};
    }
    if (const LegacyModelEntry* legacy = legacy_model_info(model_key)) {
        return KnownModel{legacy->filename, legacy->quant, nullptr};
    }
    throw core::ValueError("Неизвестная модель. Чужие файлы не удаляются.");
}

// Builds the path of the finished or ".part" file and refuses it if it is a symbolic link, if its
// folder resolves to something other than the models folder, or if the filename holds a separator:
// "a/b" has the last component "b", which differs from the whole name. The file and the folder
// need not exist yet, since weakly_canonical accepts missing tails.
std::filesystem::path _safe_model_path(std::string_view model_key, ModelFile which) {
    const KnownModel known = _known_model(model_key);
    const std::string name = known.filename + (which == ModelFile::partial ? ".part" : "");
    const std::filesystem::path store =
        core::with_os_errors([] { return std::filesystem::weakly_canonical(MODELS_DIR()); });
    const std::filesystem::path path = MODELS_DIR() / name;
    std::error_code code;
    // A missing file simply reports false here, so a model that is not downloaded yet still gets a
    // path.
    const bool link = std::filesystem::is_symlink(path, code);
    const std::filesystem::path parent =
        core::with_os_errors([&] { return std::filesystem::weakly_canonical(path.parent_path()); });
    if (link || parent != store || path.filename() != name) {
        throw core::RuntimeError("Небезопасный путь модели, удаление заблокировано.");
    }
    return path;
}

// Gives one row per key that has at least one byte on disk, finished or partial, catalogue keys
// before legacy ones. A file of length 0 counts as missing, so a row with installed false means
// that only a partial download exists.
core::Json installed_models() {
    std::vector<std::pair<std::string, bool>> keys;
    for (const auto& entry : MODEL_INFO()) {
        keys.emplace_back(entry.first, false);
    }
    for (const auto& entry : LEGACY_MODELS()) {
        keys.emplace_back(entry.first, true);
    }
    core::Json rows = core::Json::array();
    for (const auto& [key, legacy] : keys) {
        const KnownModel known = _known_model(key);
        const std::filesystem::path path = _safe_model_path(key);
        const std::filesystem::path partial = _safe_model_path(key, ModelFile::partial);
        const std::uint64_t bytes = regular_length(path);
        const std::uint64_t partial_bytes = regular_length(partial);
        if (bytes == 0 && partial_bytes == 0) {
            continue;
        }
        core::Json row = core::Json::object();
        row["key"] = key;
        row["name"] = "Qwen3.5-" + core::ascii_upper(key) + " · " + known.quant;
        row["bytes"] = bytes;
        row["partial_bytes"] = partial_bytes;
        row["legacy"] = legacy;
        row["installed"] = bytes != 0;
        row["path"] = path.string();
        rows.push_back(std::move(row));
    }
    return rows;
}

// Both paths are checked before anything is stopped or removed, so a refused path leaves a running
// model alone. The result lists only the files this call removed and the sum of their sizes.
core::Json delete_model(std::string_view model_key) {
    const KnownModel known = _known_model(model_key);
    const std::filesystem::path path = _safe_model_path(model_key);
    const std::filesystem::path partial = _safe_model_path(model_key, ModelFile::partial);
    std::error_code code;
    // This check precedes stop_model so that a refusal leaves this instance's own server running.
    // Legacy models and models without a finished file skip it.
    if (!known.legacy() && std::filesystem::exists(path, code) && served_elsewhere(model_key)) {
        throw core::RuntimeError("Модель используется другим запущенным экземпляром. "
                                 "Закройте его перед удалением.");
    }
    stop_model(model_key);
    core::Json files = core::Json::array();
    std::uint64_t bytes = 0;
    for (const std::filesystem::path& file : {path, partial}) {
        // The size has to be read before the removal, because it is reported afterwards. A missing
        // file is skipped, so deleting a model with only one of the two files works.
        struct stat info {};
        if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
            continue;
        }
        try {
            // A file that vanishes between the stat and this call is not an error, and it is left
            // out of the list and the byte count.
            seams::remove_file(file);
        } catch (const core::FileNotFoundError&) {
            continue;
        } catch (const core::OSError& failure) {
            core::RuntimeError wrapped("Не удалось удалить " + file.filename().string() +
                                       ". Закройте другие программы, которые используют "
                                       "модель: " +
                                       failure.what());
            // Keeps the original OSError attached to the message shown to the user.
            wrapped.set_cause(std::current_exception());
            throw wrapped;
        }
        files.push_back(file.filename().string());
        bytes += static_cast<std::uint64_t>(info.st_size);
    }
    if (!known.legacy()) {
        // The digest recorded at installation belongs to the file just removed.
        std::error_code ignored;
        // An absent record is normal, and a failed removal does not turn a completed deletion into
        // an error.
        std::filesystem::remove(_digest_record_path(model_key), ignored);
    }
    core::Json removal = core::Json::object();
    removal["key"] = std::string(model_key);
    removal["name"] = known.filename;
    removal["files"] = files;
    removal["bytes"] = bytes;
    return removal;
}

// Joins without a separator after the base because model_hub_base guarantees a closing slash. An
// entry without a revision uses "main". Only the filename is percent-encoded; repo and revision go
// in as they are.
std::string model_download_url(const ModelCatalogEntry& entry) {
    return model_hub_base() + entry.repo + "/resolve/" + entry.revision.value_or("main") + "/" +
           percent_encode_path(entry.filename) + "?download=true";
}

std::uint64_t model_size_limit(const ModelCatalogEntry& entry) {
    // bytes × 5 / 4 in integers is the truncated product for every catalogue size.
    const auto nominal = static_cast<std::uint64_t>(std::max<std::int64_t>(entry.bytes, 0));
    // Dividing before multiplying keeps bytes × 5 from overflowing. For 10 bytes: 10 / 4 * 5 = 10,
    // plus 2 * 5 / 4 = 2, gives 12, the truncated 12.5. The constant is added on top, and it is
    // the whole limit when the catalogue size is zero or negative.
    return nominal / 4 * 5 + (nominal % 4) * 5 / 4 + 268435456;
}

// "m.gguf" gets the record "m.gguf.sha256" in the same folder. The folder and the model name were
// already checked by _safe_model_path, so only the record itself still needs the link test.
std::filesystem::path _digest_record_path(std::string_view model_key) {
    const std::filesystem::path model = _safe_model_path(model_key);
    const std::filesystem::path record =
        model.parent_path() / (model.filename().string() + ".sha256");
    std::error_code code;
    if (std::filesystem::is_symlink(record, code)) {
        throw core::RuntimeError("Небезопасный путь модели, удаление заблокировано.");
    }
    return record;
}

// Returns nothing for a key outside the catalogue, a record that cannot be read or a malformed
// digest. install_model then treats the model as unrecorded and asks the hub, so a damaged record
// costs a new download rather than an error.
std::optional<DigestRecord> model_digest_record(std::string_view model_key) {
    if (model_info(model_key) == nullptr) {
        return std::nullopt;
    }
    std::string text;
    try {
        text = core::read_file(_digest_record_path(model_key), 256);
    } catch (const core::OSError&) {
        return std::nullopt;
    } catch (const core::ValueError&) {
        return std::nullopt;
    }
    // "<digest>\n", then "import\n" for the user's own file. A record of one line was
    // written by an installation from the hub.
    const std::size_t end = text.find('\n');
    std::string digest = text.substr(0, end);
    if (!digest.empty() && digest.back() == '\r') {
        digest.pop_back();
    }
    if (!_good_digest(digest)) {
        return std::nullopt;
    }
    // Trailing line breaks are dropped so that "import\r\n" also matches. Text other than exactly
    // "import" counts as a hub installation.
    std::string rest = end == std::string::npos ? std::string() : text.substr(end + 1);
    while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) {
        rest.pop_back();
    }
    const DigestSource source = rest == "import" ? DigestSource::import : DigestSource::hub;
    return DigestRecord{core::ascii_lower(digest), source};
}

// A pinned catalogue digest makes the answer false even if an import record exists, because
// expected_model_digest ignores the record in that case too.
bool digest_is_imported(std::string_view model_key) {
    const ModelCatalogEntry* entry = model_info(model_key);
    if (entry == nullptr || !entry->sha256.empty()) {
        return false;
    }
    const std::optional<DigestRecord> record = model_digest_record(model_key);
    return record && record->source == DigestSource::import;
}

// The pinned digest wins over the recorded one. An empty result means there is nothing to compare
// the file with.
std::optional<std::string> expected_model_digest(std::string_view model_key) {
    const ModelCatalogEntry* entry = model_info(model_key);
    if (entry == nullptr) {
        return std::nullopt;
    }
    if (!entry->sha256.empty()) {
        return entry->sha256;
    }
    if (std::optional<DigestRecord> record = model_digest_record(model_key)) {
        return std::move(record->digest);
    }
    return std::nullopt;
}

void _record_model_digest(std::string_view model_key, const std::string& digest,
                          DigestSource source) {
    // Lower case matches what model_digest_record returns, and the line layout is the one it
    // parses: a single line for the hub, a second line for an import.
    std::string text = core::ascii_lower(digest) + "\n";
    if (source == DigestSource::import) {
        text += "import\n";
    }
    core::write_file_atomic(_digest_record_path(model_key), text, ".tmp");
}

// Follows redirects by hand, one header request per address, and stops at the first answer that
// carries the digest header, even if that answer is itself a redirect. A malformed digest ends the
// search in the RuntimeError at the bottom; redirect problems throw OSError, which install_model
// rewraps as a failed download.
std::string _hub_declared_digest(const std::string& url, std::chrono::milliseconds timeout) {
    // A renamed repository answers with a redirect (often to a relative address) before
    // the answer that names the file's digest.
    std::string current = url;
    for (int redirects = 0;; ++redirects) {
        const HeadAnswer answer = _head_answer(current, timeout);
        if (const std::optional<std::string> declared = answer.header("X-Linked-Etag")) {
            std::string digest = *declared;
            // The header value may come in quotes, which would make the digest check fail.
            if (digest.size() >= 2 && digest.front() == '"' && digest.back() == '"') {
                digest = digest.substr(1, digest.size() - 2);
            }
            if (!_good_digest(digest)) {
                break;
            }
            return core::ascii_lower(digest);
        }
        const std::optional<std::string> location = answer.header("Location");
        if (answer.status < 300 || answer.status > 399 || !location) {
            break;
        }
        // Exactly MAX_HUB_REDIRECTS redirects are followed; the next one throws before its address
        // is requested.
        if (redirects == MAX_HUB_REDIRECTS) {
            throw core::OSError("Слишком много перенаправлений.");
        }
        current = _resolve_location(current, *location);
        // Tested after resolving, since a relative address has no scheme of its own. The first
        // address needs no test because model_hub_base accepts only HTTPS.
        if (!current.starts_with("https://")) {
            throw core::OSError("Адрес без HTTPS запрещён.");
        }
    }
    throw core::RuntimeError("Сайт моделей не сообщил SHA-256 этого файла, поэтому его "
                             "нельзя проверить. Загрузка не начата.");
}

std::optional<std::uint64_t> models_free_bytes() {
    // The models folder need not exist yet: its nearest existing parent holds its volume.
    std::filesystem::path folder = MODELS_DIR();
    std::error_code code;
    while (!std::filesystem::is_directory(folder, code)) {
        // Stops the climb at the filesystem root. A bare relative name such as "models" climbs to
        // the empty path and also ends here with no answer.
        if (!folder.has_relative_path() || folder.parent_path() == folder) {
            return std::nullopt;
        }
        folder = folder.parent_path();
    }
    try {
        return seams::free_space(folder);
    } catch (const core::OSError&) {
        return std::nullopt;
    }
}

// A pinned digest goes straight to the verified download. Otherwise a file matching its record is
// kept, and failing that the hub must declare a digest before the download starts. Each successful
// route returns the same target path.
std::filesystem::path install_model(std::string_view model_key, const ProgressCallback& progress) {
    const ModelCatalogEntry* entry = model_info(model_key);
    if (entry == nullptr) {
        throw core::ValueError("Для установки доступны только 4B, 9B и 27B.");
    }
    const std::filesystem::path target = _safe_model_path(model_key);
    const std::string url = model_download_url(*entry);
    const DownloadOptions limits{.max_bytes = model_size_limit(*entry)};
    if (!entry->sha256.empty()) {
        download_verified(url, target, entry->sha256, progress, limits);
        return target;
    }
    // No pinned digest: a file that still has the digest recorded at its installation is
    // kept without asking the hub again.
    std::error_code code;
    if (const std::optional<DigestRecord> recorded = model_digest_record(model_key);
        recorded && std::filesystem::is_regular_file(target, code)) {
        // The whole file is hashed here, so this runs only when both a record and a regular file
        // exist.
        if (sha256(target) == recorded->digest) {
            _status(progress,
                    "SHA-256 OK: " + target.filename().string() + " (повторная загрузка не нужна)");
            return target;
        }
        // A user's own file that no longer matches its record is refused, not overwritten with the
        // hub's copy. If the imported file is gone, this block is not entered and the hub version
        // is installed.
        if (recorded->source == DigestSource::import) {
            throw core::RuntimeError(std::string(CHANGED_IMPORT));
        }
    }
    std::string declared;
    try {
        declared = _hub_declared_digest(url);
    } catch (const core::OSError& failure) {
        core::RuntimeError wrapped("Не удалось загрузить " + target.filename().string() + ": " +
                                   failure.what());
        wrapped.set_cause(std::current_exception());
        throw wrapped;
    }
    download_verified(url, target, declared, progress, limits);
    // Written only after the download returns, so a failed download leaves no new record. If the
    // process stops between the two calls, the next installation asks the hub again.
    _record_model_digest(model_key, declared);
    return target;
}

} // namespace model_host
