// The model catalogue and the data-folder paths built on ROOT.
//
// Entry points:
//   MODEL_INFO()        the installable models, keyed "4b", "9b", "27b", in that order
//   model_info(key)     one catalogue entry, or nothing for an unknown key
//   LEGACY_MODELS()     retired models that can still be listed and deleted ("2b")
//   MODELS_DIR()        ROOT / "models", the folder of installed model files
//   RUNTIME_DIR()       ROOT / "runtime", one installed llama.cpp folder per backend
//   DOWNLOAD_DIR()      ROOT / "downloads", the downloaded runtime packages
//   BACKENDS, BACKEND_MODES
//   running_backend()   the upper-case backend of this process's running server of a model
#pragma once

#include "core/json.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace model_host {

// One installable model.
struct ModelCatalogEntry {
    std::string repo;                    // model-hub repository, "owner/name"
    std::optional<std::string> revision; // branch or commit; absent means "main"
    std::string filename;                // file name in the repository and in MODELS_DIR
    std::string sha256;                  // expected digest, lower-case hexadecimal
    std::string approx;                  // size shown to the user
    std::int64_t bytes = 0;              // approximate size in bytes
    std::int64_t parameters_b = 0;       // parameters in billions
    std::string quant;                   // quantisation label
    int port = 0;                        // server port on 127.0.0.1
    std::string alias;                   // model name the server reports

    // The record form, keys in field order; `revision` only when the entry has one.
    core::Json to_json() const;
};

// A model an earlier release installed: listed and deleted, never installed or served.
struct LegacyModelEntry {
    std::string filename;
    std::int64_t parameters_b = 0;
    std::string approx;
    std::string quant;

    core::Json to_json() const;
};

using ModelCatalog = std::vector<std::pair<std::string, ModelCatalogEntry>>;
using LegacyCatalog = std::vector<std::pair<std::string, LegacyModelEntry>>;

// The catalogue in its fixed order: "4b", "9b", "27b".
const ModelCatalog& MODEL_INFO();

// The entry of `key`, or nullptr when the catalogue has no such key.
const ModelCatalogEntry* model_info(std::string_view key) noexcept;

// The retired models: "2b".
const LegacyCatalog& LEGACY_MODELS();

// The retired entry of `key`, or nullptr.
const LegacyModelEntry* legacy_model_info(std::string_view key) noexcept;

// ROOT / "models", ROOT / "runtime", ROOT / "downloads". Fixed with ROOT; none of them
// is created until an operation writes there.
const std::filesystem::path& MODELS_DIR();
const std::filesystem::path& RUNTIME_DIR();
const std::filesystem::path& DOWNLOAD_DIR();

// The llama.cpp builds the runtime knows, in this order.
inline constexpr std::array<std::string_view, 3> BACKENDS = {"cuda", "vulkan", "cpu"};
// The compute modes a caller may ask for.
inline constexpr std::array<std::string_view, 3> BACKEND_MODES = {"auto", "cpu", "gpu"};

// True for a text of BACKENDS (exact, lower case).
bool is_backend(std::string_view backend) noexcept;

// The backend of this process's server of the model in upper case ("CUDA", "VULKAN",
// "CPU") while that server runs; nothing when this process runs none for it. Changes
// nothing and does not contact the server.
std::optional<std::string> running_backend(std::string_view key);

} // namespace model_host
