// Sections: reuse; the model file; one backend attempt; prepare_local_ai and the last start;
// needs_download.
#include "model_host/prepare.hpp"

#include "core/errors.hpp"
#include "core/py.hpp"
#include "model_host/backends.hpp"
#include "model_host/catalog.hpp"
#include "model_host/diagnostic.hpp"
#include "model_host/gpu_detection.hpp"
#include "model_host/owned_servers.hpp"
#include "model_host/runtime_install.hpp"
#include "model_host/runtime_location.hpp"
#include "model_host/server_start.hpp"
#include "model_host/store.hpp"

#include <algorithm>
#include <exception>
#include <new>

namespace model_host {

// ---------------------------------------------------------------------------------------
// Reuse

bool _existing_owned_match(std::string_view model_key, std::string_view mode) {
    // Reuse needs three things in turn: a live process of our own, an answer under the right alias
    // and a backend that suits the mode. The cheap process check comes before the network query.
    OwnedServer* server = owned_server(model_key);
    if (server == nullptr || server->process.poll()) {
        return false;
    }
    // A copy, so the comparisons below do not depend on the registry pointer after the query,
    // which may wait for seconds.
    const std::string backend = server->backend;
    if (!ready(model_key)) {
        return false;
    }
    // A "cuda" server suits auto and gpu but not cpu; a "cpu" server suits auto and cpu. False
    // makes prepare_local_ai stop the server and start another.
    if (mode == "auto") {
        return true;
    }
    if (mode == "cpu") {
        return backend == "cpu";
    }
    if (mode == "gpu") {
        return backend != "cpu";
    }
    return false;
}

namespace {

// ---------------------------------------------------------------------------------------
// The model file

void verify_installed_model(std::string_view model_key, const std::filesystem::path& model_path,
                            const ProgressCallback& progress) {
    // Used when downloads are not allowed, so it checks and fetches nothing. With the error_code
    // overload, a path that cannot be examined counts as a missing model instead of raising a
    // filesystem error.
    std::error_code code;
    if (!std::filesystem::is_regular_file(model_path, code)) {
        throw core::RuntimeError("Модель отсутствует. Установите её на вкладке «Модели».");
    }
    const std::optional<std::string> expected = expected_model_digest(model_key);
    // Without a recorded digest there is nothing to compare the file with, so it is refused, not
    // started unchecked.
    if (!expected) {
        throw core::RuntimeError(
            "Файл модели лежит в папке моделей без записи о проверке. На вкладке «Модели» "
            "нажмите «Подготовить / запустить»: файл будет сверен с контрольной суммой сайта "
            "моделей без повторной загрузки. Без интернета добавьте его кнопкой «Добавить "
            "GGUF».");
    }
    _status(progress, "Проверяю SHA-256 установленной модели...");
    if (sha256(model_path) != *expected) {
        // The user's own file cannot be reinstalled from the catalogue, only imported again.
        if (digest_is_imported(model_key)) {
            throw core::RuntimeError(std::string(CHANGED_IMPORT));
        }
        throw core::RuntimeError(
            "SHA-256 модели не совпал. Переустановите её на вкладке «Модели».");
    }
}

// ---------------------------------------------------------------------------------------
// One backend attempt

struct Attempt {
    // The first three fields refer to values owned elsewhere, by prepare_local_ai or its caller,
    // so an Attempt must not outlive that call.
    std::string_view model_key;
    const std::filesystem::path& model_path;
    const ProgressCallback& progress;
    bool downloads;
    GpuStrictness strictness;
};

// Returns what _start_server gives, which the caller uses as the alias, and reports failure by
// throwing, which makes prepare_local_ai go on to the next backend. The GPU check before the start
// is advisory: it can lead to a repair and extra status lines, but the real start is tried
// whatever it finds.
std::string attempt_backend(const Attempt& attempt, const std::string& backend) {
    const std::string upper = core::ascii_upper(backend);
    // Installation comes before the lookup, so a program installed just now is found.
    if (attempt.downloads) {
        install_runtime(attempt.progress, backend);
    }
    std::optional<RuntimeProgram> program = locate_runtime(backend);
    if (!program) {
        throw core::RuntimeError("Исполняемый файл отсутствует.");
    }
    bool prechecked = false;
    if (backend != "cpu" && !_supports_gpu(program->path, backend)) {
        prechecked = true;
        _status(attempt.progress, upper + ": предварительная проверка GPU не дала подтверждения. "
                                          "Проверяю программу запуска модели и пробую "
                                          "восстановить её библиотеки…");
        const std::vector<std::string> missing =
            _missing_runtime_components(program->path, backend);
        // A forced reinstall needs all three conditions: downloads allowed, no custom executable
        // for this backend and at least one missing component.
        if (attempt.downloads && !_custom_exe(backend) && !missing.empty()) {
            std::string names;
            for (const std::string& name : missing) {
                names += (names.empty() ? "" : ", ") + name;
            }
            _status(attempt.progress, upper + ": отсутствуют библиотеки (" + names +
                                          "), восстанавливаю программу запуска модели без "
                                          "повторной загрузки самой модели…");
            try {
                install_runtime(attempt.progress, backend, RuntimeRepair::force);
                // The location is looked up again after the reinstall. If nothing is found, the
                // earlier one stays and the start is tried with it.
                if (std::optional<RuntimeProgram> repaired = locate_runtime(backend)) {
                    program = std::move(repaired);
                }
            } catch (const core::Error& failure) {
                // A failed repair is reported and not raised, so the start below still gets its
                // chance.
                _status(attempt.progress,
                        "Автовосстановление " + upper + " не удалось: " + failure.what());
            }
        } else {
            _status(attempt.progress, upper + ": библиотеки на месте. Программу запуска модели "
                                              "не переустанавливаю только из-за её списка "
                                              "устройств.");
        }
        // Probed after any repair, so the status line describes the program that is about to be
        // started. A probe without a return code is shown as "None".
        const GpuProbe probe = probe_gpu(program->path, backend);
        const std::string device =
            probe.device && !probe.device->empty() ? *probe.device : "не перечислено";
        _status(attempt.progress,
                upper + ": диагностика устройств: код=" +
                    (probe.returncode ? std::to_string(*probe.returncode) : "None") +
                    ", устройство=" + device);
    }
    if (prechecked) {
        _status(attempt.progress, upper + ": пробую настоящий запуск модели; GPU будет "
                                          "подтверждён по журналу загрузки.");
    }
    return _start_server(attempt.model_key, attempt.model_path, backend, program->path,
                         program->unified_cli, attempt.progress,
                         {.strictness = attempt.strictness});
}

// One record for the whole process, empty until the first successful start. The reference serves
// both reading and assigning, and no lock guards it, so its users must not run at the same time.
std::optional<ServerStartRecord>& last_start() {
    static std::optional<ServerStartRecord> record;
    return record;
}

// The sentence of whatever ended an attempt: the engine's own kinds say it themselves; a
// failure to get memory and anything else get sentences of ours.
std::string attempt_failure_text(const std::exception_ptr& failure) {
    // Rethrowing is how the type behind an exception_ptr is found; the pointer must not be null.
    // The text of an exception outside core::Error is not passed on.
    try {
        std::rethrow_exception(failure);
    } catch (const core::Error& error) {
        return error.what();
    } catch (const std::bad_alloc&) {
        return "Недостаточно памяти для этой операции.";
    } catch (...) {
        return "Непредвиденная ошибка при запуске сервера модели.";
    }
}

} // namespace

// ---------------------------------------------------------------------------------------
// prepare_local_ai

std::string prepare_local_ai(std::string_view model_key, const ProgressCallback& progress,
                             const PrepareOptions& options) {
    // Arguments are checked before anything is stopped, so a wrong call leaves a running server
    // alone. Then come reuse, the check for a foreign server, the stop of our own unsuitable one,
    // the choice of backends, the model file and finally one attempt per backend.
    const ModelCatalogEntry* entry = model_info(model_key);
    if (entry == nullptr) {
        throw core::ValueError("Для проверки доступны только 4B, 9B и 27B.");
    }
    const std::string& mode = options.backend_mode;
    if (std::find(BACKEND_MODES.begin(), BACKEND_MODES.end(), mode) == BACKEND_MODES.end()) {
        throw core::ValueError("Допустимые режимы: auto, cpu, gpu.");
    }
    const std::string upper_key = core::ascii_upper(model_key);
    // A reused server returns from here without touching last_start, so its number stays the same.
    if (_existing_owned_match(model_key, mode)) {
        _status(progress, upper_key + " уже запущена в выбранном режиме.");
        return entry->alias;
    }
    // The port is fixed by the model key, so a second server for this model could not listen
    // beside the foreign one.
    if (served_elsewhere(model_key)) {
        throw core::RuntimeError(
            "Модель уже запущена в другом экземпляре Ондривела. Закройте его.");
    }
    // A server still registered here has ended, does not answer or runs in another mode. It has to
    // go first because its successor uses the same key and port. A failure from here on leaves the
    // model without a server.
    if (is_owned(model_key)) {
        stop_model(model_key);
    }
    GpuInfo gpu;
    // In cpu mode no detection runs and `gpu` keeps its default value.
    if (mode != "cpu") {
        gpu = detected_gpu();
    }
    const bool downloads = options.downloads == Downloads::allowed;
    const std::vector<std::string> candidates =
        select_backend_candidates(mode, {.installed_only = !downloads, .gpu = gpu});
    if (candidates.empty()) {
        throw core::RuntimeError(
            "Подходящая программа запуска модели не установлена. Откройте вкладку «Модели».");
    }
    const std::filesystem::path model_path = _safe_model_path(model_key);
    // Done once before the loop, since all the backends load the same file. A failure here ends
    // the preparation without trying any of them.
    if (downloads) {
        install_model(model_key, progress);
    } else {
        verify_installed_model(model_key, model_path, progress);
    }

    // Only an explicit gpu request is strict; auto and cpu use the fitted setting.
    const Attempt attempt{model_key, model_path, progress, downloads,
                          mode == "gpu" ? GpuStrictness::strict : GpuStrictness::fitted};
    std::vector<std::string> failures;
    for (const std::string& backend : candidates) {
        const std::string upper = core::ascii_upper(backend);
        std::string failure;
        try {
            std::string alias = attempt_backend(attempt, backend);
            // Numbers run 1, 2, 3 over successful starts, so a caller can tell a new start from
            // the previous one even for the same model and backend. The GPU name stays empty for a
            // cpu start or when no GPU was detected.
            const std::uint64_t number = last_start() ? last_start()->number + 1 : 1;
            last_start() =
                ServerStartRecord{std::string(model_key), backend,
                                  backend != "cpu" && gpu.available ? gpu.name : "", number};
            return alias;
        } catch (...) {
            // Whatever ended the attempt, of any kind, its server (if any) goes with it and
            // the next backend is tried.
            failure = attempt_failure_text(std::current_exception());
        }
        // The next backend needs the same key and port, so a server left by this attempt is
        // stopped first; without one this does nothing. It stands outside the try, so a server
        // that cannot be stopped ends the whole preparation.
        stop_model(model_key);
        failures.push_back(upper + ": " + failure);
        // An explicit cpu request ends after its first failure and goes straight to the final
        // error.
        if (mode == "cpu") {
            break;
        }
        // A cancellation raises again here and leaves the preparation.
        _status(progress, "Не удалось использовать " + upper + ": " + failure);
    }

    std::optional<std::filesystem::path> report;
    const bool gpu_candidate = std::any_of(candidates.begin(), candidates.end(),
                                           [](const std::string& b) { return b != "cpu"; });
    if (gpu_candidate) {
        // The diagnostic is an extra: failing to write it must not replace the start failures the
        // user needs to see.
        try {
            report = write_gpu_diagnostic();
        } catch (const core::Error&) {
            report.reset();
        }
    }
    std::string message = "Не удалось запустить локальную модель. ";
    // Failures are listed in the order tried, as in "CUDA: first reason | CPU: second reason".
    for (std::size_t i = 0; i < failures.size(); ++i) {
        message += (i == 0 ? "" : " | ") + failures[i];
    }
    if (report) {
        message += " Диагностика: " + report->string();
    }
    throw core::RuntimeError(message);
}

// Returns a copy, so a record held by the caller does not change with later starts.
std::optional<ServerStartRecord> last_server_start() {
    return last_start();
}

// ---------------------------------------------------------------------------------------
// needs_download

bool needs_download(std::string_view model_key, std::string_view backend_mode) {
    if (model_info(model_key) == nullptr) {
        throw core::ValueError("Для проверки доступны только 4B, 9B и 27B.");
    }
    std::error_code code;
    // Presence is enough for this answer; the digest is not checked here. A path that cannot be
    // examined counts as missing.
    if (!std::filesystem::is_regular_file(_safe_model_path(model_key), code)) {
        return true;
    }
    if (backend_mode == "gpu") {
        // For gpu, a RuntimeError from the selection means the same as an empty list: no installed
        // program serves this mode, so something has to be downloaded.
        try {
            return select_backend_candidates("gpu", {.installed_only = true}).empty();
        } catch (const core::RuntimeError&) {
            return true;
        }
    }
    if (backend_mode == "cpu") {
        return !locate_runtime("cpu");
    }
    // Any mode other than gpu and cpu, an unknown one included, is answered as auto.
    return select_backend_candidates("auto", {.installed_only = true}).empty();
}

} // namespace model_host
