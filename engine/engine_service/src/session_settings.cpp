// The settings store "native_settings.json", its validation and the engine's writer of
// its own JSON files.
#include "engine_service/session.hpp"

#include "core/errors.hpp"
#include "core/files.hpp"
#include "engine_service/constants.hpp"
#include "model_host/gpu_detection.hpp"

#include <algorithm>
#include <system_error>

namespace engine_service {

namespace {

constexpr std::uintmax_t MAX_SETTINGS_BYTES = 65536;

std::filesystem::path settings_file(const std::filesystem::path& state_dir) {
    return state_dir / "native_settings.json";
}

bool is_allowed_scale(const core::Json& value) {
    if (!core::is_integer(value)) {
        return false;
    }
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        return number == 100 || number == 110 || number == 125 || number == 150;
    }
    const auto number = value.get<std::int64_t>();
    return number == 100 || number == 110 || number == 125 || number == 150;
}

} // namespace

void _write_json_atomic(const std::filesystem::path& path, const core::Json& data) {
    // The text is made before any file exists, so an unwritable value touches nothing.
    const std::string text = core::dump_file(data);
    core::write_file_atomic(path, text, ".tmp");
}

void BackendSession::_load_settings() {
    const std::filesystem::path path = settings_file(state_dir);
    try {
        std::error_code code;
        const std::uintmax_t size = std::filesystem::file_size(path, code);
        if (code || size > MAX_SETTINGS_BYTES) {
            return;
        }
        const core::Json document = core::parse_json(core::read_file(path, MAX_SETTINGS_BYTES));
        if (!document.is_object()) {
            return;
        }
        for (const auto& [key, fallback] : DEFAULT_SETTINGS().items()) {
            const auto found = document.find(key);
            if (found == document.end()) {
                continue;
            }
            try {
                settings[key] = _setting(key, *found);
            } catch (const core::ValueError&) {
                // A refused value keeps its default.
            }
        }
    } catch (const core::OSError&) {
        // An unreadable file is ignored; the next saved change replaces it.
    } catch (const core::ValueError&) {
        // Not JSON, not UTF-8, or above the limit: ignored in the same way.
    }
}

core::Json BackendSession::_setting(std::string_view key, const core::Json& value) {
    if (!DEFAULT_SETTINGS().contains(key)) {
        throw core::ValueError("Неизвестная настройка: " + std::string(key));
    }
    if (key == "backups") {
        if (!core::is_exactly_true(value)) {
            throw core::ValueError("Резервная копия обязательна перед записью исправлений.");
        }
    } else if (key == "scale") {
        if (!is_allowed_scale(value)) {
            throw core::ValueError("Недопустимый масштаб интерфейса.");
        }
    } else if (key == "device") {
        if (!(value == "auto" || value == "gpu" || value == "cpu")) {
            throw core::ValueError("Неизвестный режим вычислений.");
        }
    } else if (key == "selected_model") {
        if (!value.is_string() ||
            std::find(MODEL_KEYS.begin(), MODEL_KEYS.end(), value.get_ref<const std::string&>()) ==
                MODEL_KEYS.end()) {
            throw core::ValueError("Выберите модель 9B или 27B.");
        }
    } else if (!value.is_boolean()) {
        throw core::ValueError("Настройка должна иметь значение да/нет.");
    }
    return value;
}

void BackendSession::_save_settings() {
    _write_json_atomic(settings_file(state_dir), settings);
}

void BackendSession::store_settings(core::Json next) {
    _write_json_atomic(settings_file(state_dir), next);
    settings = std::move(next);
}

void BackendSession::settings_set(const core::Json& params) {
    const auto given = params.find("settings");
    const core::Json values = given == params.end() ? core::Json::object() : *given;
    if (!values.is_object()) {
        throw core::ValueError("Неверный формат настроек.");
    }
    // Every pair is checked before any is stored; the copy keeps the fixed key order.
    core::Json next = settings;
    for (const auto& [key, value] : values.items()) {
        next[key] = _setting(key, value);
    }
    // The GPU mode would only fail at the next start; without an adapter the choice is
    // answered now, and the adapter found (or not) shows on the models page.
    if (values.contains("device") && values["device"] == "gpu") {
        const model_host::GpuInfo detected = model_host::detected_gpu();
        keep_gpu(detected.to_json());
        if (!detected.available) {
            throw core::ValueError("Видеокарта не обнаружена, поэтому режим «GPU» не запустится. "
                                   "Оставьте «Авто» или «CPU».");
        }
    }
    store_settings(std::move(next));
    status = "Настройки сохранены.";
}

void BackendSession::settings_reset() {
    core::Json next = settings;
    for (const auto& [key, value] : DEFAULT_SETTINGS().items()) {
        next[key] = _setting(key, value);
    }
    store_settings(std::move(next));
    status = "Настройки сохранены.";
}

} // namespace engine_service
