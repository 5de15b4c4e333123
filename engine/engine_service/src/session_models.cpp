// The model actions (select, install, remove, import) and the GPU part of the diagnosis.
#include "engine_service/session.hpp"

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/py.hpp"
#include "engine_service/constants.hpp"
#include "model_host/catalog.hpp"
#include "model_host/diagnostic.hpp"
#include "model_host/download.hpp"
#include "model_host/gguf.hpp"
#include "model_host/gpu_detection.hpp"
#include "model_host/http.hpp"
#include "model_host/owned_servers.hpp"
#include "model_host/prepare.hpp"
#include "model_host/store.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <vector>

namespace engine_service {

std::string BackendSession::_model_key(const core::Json& params) const {
    const auto given = params.find("model");
    const core::Json& key = given == params.end() ? settings["selected_model"] : *given;
    if (!key.is_string() || std::find(MODEL_KEYS.begin(), MODEL_KEYS.end(),
                                      key.get_ref<const std::string&>()) == MODEL_KEYS.end()) {
        throw core::ValueError("Для проверки доступны модели 9B и 27B.");
    }
    return key.get<std::string>();
}

void BackendSession::model_action(const std::string& action, const core::Json& params) {
    const std::string key = _model_key(params);
    if (action == "model_install") {
        model_host::prepare_local_ai(
            key, [this](const std::string& text) { _progress(core::Json(text)); },
            {.downloads = model_host::Downloads::allowed,
             .backend_mode = settings["device"].get<std::string>()});
        status = "Модель " + core::ascii_upper(key) + " готова к работе.";
    } else if (action == "model_remove") {
        model_host::delete_model(key);
        status = "Модель " + core::ascii_upper(key) + " удалена с этого компьютера.";
        return;
    } else if (action == "model_import") {
        _import_model(params);
    } else {
        status = "Для проверки выбрана модель " + core::ascii_upper(key) + ".";
    }
    core::Json next = settings;
    next["selected_model"] = key;
    store_settings(std::move(next));
}

namespace {

// Whether a file with `digest` is the catalogue's own file: the hub's declaration for it
// when the hub answers (briefly: the import must not wait long on a machine without
// network), else the digest an earlier installation from the hub recorded; nothing when
// neither is known.
std::optional<bool> is_catalogue_file(const std::string& key,
                                      const model_host::ModelCatalogEntry& entry,
                                      const std::string& digest) {
    std::optional<std::string> declared;
    try {
        declared = model_host::_hub_declared_digest(model_host::model_download_url(entry),
                                                    std::chrono::seconds(15));
    } catch (const core::Error&) {
        const std::optional<model_host::DigestRecord> record = model_host::model_digest_record(key);
        if (record && record->source == model_host::DigestSource::hub) {
            declared = record->digest;
        }
    }
    if (!declared) {
        return std::nullopt;
    }
    return *declared == digest;
}

// Room for a copy of `bytes` beside the other models, with the downloads' reserve.
void require_room_for(std::uint64_t bytes) {
    const std::optional<std::uint64_t> free = model_host::models_free_bytes();
    if (free && *free < bytes + model_host::FREE_SPACE_RESERVE) {
        throw core::RuntimeError("Недостаточно свободного места на диске для копии модели.");
    }
}

} // namespace

void BackendSession::_import_model(const core::Json& params) {
    const std::string key = _model_key(params);
    const model_host::ModelCatalogEntry& entry = *model_host::model_info(key);
    const auto given = params.find("path");
    const std::string text = given == params.end() ? std::string() : core::py_str(*given);
    const std::string refusal = "Выберите файл GGUF выбранной модели.";
    const std::filesystem::path source =
        core::resolve_path(core::path_from_request(core::expand_user(text), refusal));
    std::error_code code;
    const std::filesystem::file_type type = std::filesystem::status(source, code).type();
    // A file moved or deleted since it was chosen is named, so the user sees which one.
    if (type == std::filesystem::file_type::not_found && !text.empty()) {
        throw core::ValueError("Файл не найден: " + text +
                               ". Выберите файл GGUF выбранной модели.");
    }
    if (type != std::filesystem::file_type::regular ||
        core::ascii_lower(core::path_suffix(source)) != ".gguf") {
        throw core::ValueError(refusal);
    }
    _progress(core::Json("Проверяю контрольную сумму GGUF…"));
    // A digest the catalogue pins admits that exact file alone. Without one, any
    // well-formed GGUF file is the user's choice; its digest is recorded as theirs unless
    // the hub says it is the catalogue's file.
    const bool pinned = !entry.sha256.empty();
    if (!pinned) {
        model_host::read_gguf_header(source);
    }
    const std::string digest = model_host::sha256(source);
    if (pinned && digest != entry.sha256) {
        throw core::ValueError("Файл не соответствует проверенной версии Qwen3.5-" +
                               core::ascii_upper(key) + " " + entry.quant +
                               ". Выберите её файл или используйте установку из каталога.");
    }
    const std::optional<bool> catalogue_file =
        pinned ? std::optional<bool>(true) : is_catalogue_file(key, entry, digest);

    const std::filesystem::path target = model_host::MODELS_DIR() / entry.filename;
    const bool in_place =
        core::with_os_errors([&] { return std::filesystem::weakly_canonical(target) == source; });
    if (!in_place) {
        if (model_host::served_elsewhere(key)) {
            throw core::ValueError("Модель используется другим экземпляром Ондривела. Закройте его "
                                   "и добавьте файл снова.");
        }
        model_host::stop_model(key);
        core::with_os_errors([] { std::filesystem::create_directories(model_host::MODELS_DIR()); });
        require_room_for(core::with_os_errors([&] { return std::filesystem::file_size(source); }));
        const std::filesystem::path temporary =
            target.parent_path() / (target.filename().string() + ".import-" + core::uuid4_hex());
        // The temporary copy never outlives the import, whatever ends it.
        struct RemoveTemporary {
            const std::filesystem::path& path;
            ~RemoveTemporary() {
                std::error_code ignored;
                std::filesystem::remove(path, ignored);
            }
        } remove_temporary{temporary};
        core::copy_to_new_file(source, temporary, {.block_bytes = model_host::HASH_BLOCK_BYTES});
        if (model_host::sha256(temporary) != digest) {
            throw core::ValueError("Файл изменился во время копирования.");
        }
        if (std::rename(temporary.c_str(), target.c_str()) != 0) {
            core::throw_os_error(errno, target);
        }
        core::sync_directory(target.parent_path());
    }
    if (pinned) {
        // A record of an earlier file would mark this one with that file's origin.
        std::error_code ignored;
        std::filesystem::remove(model_host::_digest_record_path(key), ignored);
    } else {
        try {
            model_host::_record_model_digest(key, digest,
                                             catalogue_file.value_or(false)
                                                 ? model_host::DigestSource::hub
                                                 : model_host::DigestSource::import);
        } catch (const core::Error&) {
            // A model file without its record would be refused by every check; the import
            // fails as a whole instead.
            if (!in_place) {
                std::error_code ignored;
                std::filesystem::remove(target, ignored);
            }
            throw;
        }
    }
    if (pinned) {
        status = "Файл модели проверен и добавлен. Чтобы запустить модель, нажмите «Подготовить / "
                 "запустить».";
    } else if (catalogue_file == true) {
        status = "Файл модели совпадает с файлом каталога на сайте моделей и добавлен. Чтобы "
                 "запустить модель, нажмите «Подготовить / запустить».";
    } else if (catalogue_file == false) {
        status = "Файл модели добавлен как ваш собственный: он отличается от файла каталога на "
                 "сайте моделей. Чтобы запустить модель, нажмите «Подготовить / запустить».";
    } else {
        status = "Файл модели добавлен как ваш собственный: сайт моделей недоступен, поэтому "
                 "сверить его с файлом каталога не удалось. Чтобы запустить модель, нажмите "
                 "«Подготовить / запустить».";
    }
}

void BackendSession::_diagnose_gpu(std::vector<std::string>& lines, core::Json& extras) {
    keep_gpu(model_host::detected_gpu().to_json());
    const auto name = gpu.find("name");
    lines.push_back(name != gpu.end() && name->is_string() ? name->get<std::string>()
                                                           : std::string("GPU не найден"));
    extras["report_path"] = model_host::write_gpu_diagnostic().string();
}

} // namespace engine_service
