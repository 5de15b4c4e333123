/*
 * Holds the table of models that can be installed, a separate table of older ones, and the folders
 * the runtime works in. Lookups hand out references and pointers into tables that live as long as
 * the process, so nothing is copied or freed. The current table sits behind catalog_storage, and
 * the functions in seams change its digests and ports in place; their restore counterparts build a
 * fresh table with make_catalog and copy the recorded values back.
 */
#include "model_host/catalog.hpp"

#include "model_host/model_host.hpp"
#include "seams.hpp"

#include <algorithm>

namespace model_host {

namespace {

// Builds a new table on every call, which gives the restore functions unchanged values to copy
// from. They pair entries by position, so the order here must not vary between calls.
ModelCatalog make_catalog() {
    // The `sha256` values are the one place where a release pins the published files'
    // digests. An empty one is installed against the digest the model hub declares for
    // the exact file, which is then recorded beside the model (store.hpp).
    ModelCatalog catalog;
    // The size appears twice and both forms must agree: "2,78 ГБ" counts decimal gigabytes, hence
    // 2780000000 bytes. Each model also has its own port, 18192 to 18194, so that two servers do
    // not compete for one.
    catalog.emplace_back("4b", ModelCatalogEntry{.repo = "gguf/Qwen3.5-4B-GGUF",
                                                 .revision = std::nullopt,
                                                 .filename = "qwen3.5-4b-Q4_K_M.gguf",
                                                 .sha256 = "",
                                                 .approx = "2,78 ГБ",
                                                 .bytes = 2780000000,
                                                 .parameters_b = 4,
                                                 .quant = "Q4_K_M",
                                                 .port = 18192,
                                                 .alias = "ondrivel-qwen35-4b"});
    catalog.emplace_back("9b", ModelCatalogEntry{.repo = "unsloth/Qwen3.5-9B-GGUF",
                                                 .revision = "main",
                                                 .filename = "Qwen3.5-9B-Q3_K_M.gguf",
                                                 .sha256 = "",
                                                 .approx = "4,67 ГБ",
                                                 .bytes = 4670000000,
                                                 .parameters_b = 9,
                                                 .quant = "Q3_K_M",
                                                 .port = 18193,
                                                 .alias = "ondrivel-qwen35-9b"});
    catalog.emplace_back("27b",
                         ModelCatalogEntry{.repo = "unsloth/Qwen3.5-27B-GGUF",
                                           .revision = "7d899ad3296f1d9f785d124be7b544b6f3f55a92",
                                           .filename = "Qwen3.5-27B-Q3_K_M.gguf",
                                           .sha256 = "",
                                           .approx = "13,5 ГБ",
                                           .bytes = 13500000000,
                                           .parameters_b = 27,
                                           .quant = "Q3_K_M",
                                           .port = 18194,
                                           .alias = "ondrivel-qwen35-27b"});
    return catalog;
}

} // namespace

core::Json ModelCatalogEntry::to_json() const {
    core::Json record = core::Json::object();
    record["repo"] = repo;
    // An entry without a revision leaves the key out instead of writing null, so readers must test
    // for its presence.
    if (revision) {
        record["revision"] = *revision;
    }
    record["filename"] = filename;
    record["sha256"] = sha256;
    record["approx"] = approx;
    record["bytes"] = bytes;
    record["parameters_b"] = parameters_b;
    record["quant"] = quant;
    record["port"] = port;
    record["alias"] = alias;
    return record;
}

namespace {

// Mutable only through the test seam that pins a digest to a fixture file's.
ModelCatalog& catalog_storage() {
    // Built on the first call, and the language guarantees that this happens once even with
    // several threads. Later changes take no lock, so the seams must not run while another thread
    // reads the table.
    static ModelCatalog catalog = make_catalog();
    return catalog;
}

} // namespace

// The reference shows later pins too; a caller that needs fixed values has to copy them.
const ModelCatalog& MODEL_INFO() {
    return catalog_storage();
}

// The key must match exactly: "4b" is found, "4B" gives nullptr. The pointer stays valid because
// entries are changed but never added or removed, and a value pinned later is visible through it.
const ModelCatalogEntry* model_info(std::string_view key) noexcept {
    const ModelCatalog& catalog = MODEL_INFO();
    const auto found = std::find_if(catalog.begin(), catalog.end(),
                                    [&](const auto& entry) { return entry.first == key; });
    return found == catalog.end() ? nullptr : &found->second;
}

// Carries no source, digest or port, as the older entries record only what describes the file.
core::Json LegacyModelEntry::to_json() const {
    core::Json record = core::Json::object();
    record["filename"] = filename;
    record["parameters_b"] = parameters_b;
    record["approx"] = approx;
    record["quant"] = quant;
    return record;
}

// Kept apart from the main table, so model_info("2b") gives nullptr and only legacy_model_info
// knows the key. This table is constant and no seam touches it.
const LegacyCatalog& LEGACY_MODELS() {
    static const LegacyCatalog legacy = {
        {"2b", LegacyModelEntry{.filename = "qwen3.5-2b-Q4_K_M.gguf",
                                .parameters_b = 2,
                                .approx = "1,31 ГБ",
                                .quant = "Q4_K_M"}}};
    return legacy;
}

// Works like model_info on the older table, with nullptr for an unknown key.
const LegacyModelEntry* legacy_model_info(std::string_view key) noexcept {
    const LegacyCatalog& legacy = LEGACY_MODELS();
    const auto found = std::find_if(legacy.begin(), legacy.end(),
                                    [&](const auto& entry) { return entry.first == key; });
    return found == legacy.end() ? nullptr : &found->second;
}

const std::filesystem::path& MODELS_DIR() {
    // ROOT() is read on the first call only, so a root changed afterwards does not move this
    // folder. The same holds for the two folders below. The path is only composed here; creating
    // the folder is left to others.
    static const std::filesystem::path models = ROOT() / "models";
    return models;
}

const std::filesystem::path& RUNTIME_DIR() {
    static const std::filesystem::path runtime = ROOT() / "runtime";
    return runtime;
}

const std::filesystem::path& DOWNLOAD_DIR() {
    static const std::filesystem::path downloads = ROOT() / "downloads";
    return downloads;
}

// Compares exactly, letter case included, so callers must normalise the name first.
bool is_backend(std::string_view backend) noexcept {
    return std::find(BACKENDS.begin(), BACKENDS.end(), backend) != BACKENDS.end();
}

namespace seams {

// An unknown key changes nothing and reports nothing, so a misspelt key in a test shows up only as
// a digest that was never pinned. A pin lasts until restore_model_digests or the end of the
// process.
void pin_model_digest(const std::string& key, const std::string& digest) {
    for (auto& [name, entry] : catalog_storage()) {
        if (name == key) {
            entry.sha256 = digest;
        }
    }
}

// Touches the port alone; a pinned digest of the same model stays in force. Code that copied the
// port earlier does not notice the change.
void pin_model_port(const std::string& key, int port) {
    for (auto& [name, entry] : catalog_storage()) {
        if (name == key) {
            entry.port = port;
        }
    }
}

void restore_model_ports() {
    const ModelCatalog recorded = make_catalog();
    for (std::size_t i = 0; i < recorded.size(); ++i) {
        // Equal positions mean equal models, because both tables come from make_catalog and the
        // pins never add, remove or reorder entries. After pinning "9b" to another port, index 1
        // gets 18193 back.
        catalog_storage()[i].second.port = recorded[i].second.port;
    }
}

// Puts back the digests only, so a test that pinned ports as well has to call both restore
// functions.
void restore_model_digests() {
    const ModelCatalog recorded = make_catalog();
    for (std::size_t i = 0; i < recorded.size(); ++i) {
        catalog_storage()[i].second.sha256 = recorded[i].second.sha256;
    }
}

} // namespace seams

} // namespace model_host
