// The model actions (select, install, remove, import) and the GPU part of the diagnosis.
#include "engine_service/session.hpp"

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/py.hpp"
#include "engine_service/constants.hpp"
#include "model_host/catalog.hpp"
#include "model_host/diagnostic.hpp"
#include "model_host/gpu_detection.hpp"
#include "model_host/http.hpp"
#include "model_host/owned_servers.hpp"
#include "model_host/prepare.hpp"
#include "model_host/store.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

namespace engine_service {

namespace {

std::string upper_key(const std::string& key) {
    std::string text = key;
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return text;
}

} // namespace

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
        status = "Модель " + upper_key(key) + " готова к работе.";
    } else if (action == "model_remove") {
        model_host::delete_model(key);
        status = "Модель " + upper_key(key) + " удалена с этого компьютера.";
        return;
    } else if (action == "model_import") {
        _import_model(params);
    } else {
        status = "Для проверки выбрана модель " + upper_key(key) + ".";
    }
    core::Json next = settings;
    next["selected_model"] = key;
    store_settings(std::move(next));
}

void BackendSession::_import_model(const core::Json& params) {
    const std::string key = _model_key(params);
    const model_host::ModelCatalogEntry& entry = *model_host::model_info(key);
    const auto given = params.find("path");
    const std::string text = given == params.end() ? std::string() : core::py_str(*given);
    const std::string refusal = "Выберите файл GGUF выбранной модели.";
    const std::filesystem::path source =
        core::resolve_path(core::path_from_request(core::expand_user(text), refusal));
    std::error_code code;
    if (!std::filesystem::is_regular_file(source, code) ||
        core::ascii_lower(core::path_suffix(source)) != ".gguf") {
        throw core::ValueError(refusal);
    }
    _progress(core::Json("Проверяю контрольную сумму GGUF…"));
    const std::optional<std::string> expected = model_host::expected_model_digest(key);
    if (!expected) {
        throw core::ValueError("Для этой модели ещё нет проверенной контрольной суммы, поэтому "
                               "файл нельзя проверить. Установите модель из каталога кнопкой "
                               "«Скачать».");
    }
    if (model_host::sha256(source) != *expected) {
        throw core::ValueError("Файл не соответствует проверенной версии Qwen3.5-" +
                               upper_key(key) + " " + entry.quant +
                               ". Выберите её файл или используйте установку из каталога.");
    }
    const std::filesystem::path target = model_host::MODELS_DIR() / entry.filename;
    const bool in_place =
        core::with_os_errors([&] { return std::filesystem::weakly_canonical(target) == source; });
    if (!in_place) {
        if (model_host::ready(key) && !model_host::is_owned(key)) {
            throw core::ValueError("Модель используется другим экземпляром программы.");
        }
        model_host::stop_model(key);
        core::with_os_errors([] { std::filesystem::create_directories(model_host::MODELS_DIR()); });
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
        if (model_host::sha256(temporary) != *expected) {
            throw core::ValueError("Файл изменился во время копирования.");
        }
        if (std::rename(temporary.c_str(), target.c_str()) != 0) {
            core::throw_os_error(errno, target);
        }
        core::sync_directory(target.parent_path());
    }
    status = "Файл модели проверен и добавлен. Чтобы запустить модель, нажмите «Подготовить / "
             "запустить».";
}

void BackendSession::_diagnose_gpu(std::vector<std::string>& lines, core::Json& extras) {
    gpu = model_host::detected_gpu().to_json();
    const auto name = gpu.find("name");
    lines.push_back(name != gpu.end() && name->is_string() ? name->get<std::string>()
                                                           : std::string("GPU не найден"));
    extras["report_path"] = model_host::write_gpu_diagnostic().string();
}

} // namespace engine_service
