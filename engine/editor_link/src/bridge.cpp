// The embedded interpreter, Handles, and the value rules of the editor's answers.
//
// Sections: the interpreter, Handle, failures, value tests.
#include "bridge.hpp"

#include "core/utf8.hpp"

#include <cmath>
#include <dlfcn.h>
#include <filesystem>
#include <system_error>

namespace editor_link {

// ---- the interpreter

namespace bridge {

namespace {

// The installation prefix of the Python library this program runs with: the nearest
// folder above the library that holds its standard library. Found from the library
// itself so that an interpreter on PATH (a version manager's shim, another version)
// never decides which standard library is loaded.
std::optional<std::filesystem::path> stdlib_home() {
    Dl_info info{};
    // The address of a function of the Python library names the library's file.
    void* const address = reinterpret_cast<void*>(&Py_InitializeFromConfig);
    if (::dladdr(address, &info) == 0 || info.dli_fname == nullptr) {
        return std::nullopt;
    }
    const std::string version =
        "python" + std::to_string(PY_MAJOR_VERSION) + "." + std::to_string(PY_MINOR_VERSION);
    std::error_code code;
    std::filesystem::path folder =
        std::filesystem::weakly_canonical(std::filesystem::path(info.dli_fname), code)
            .parent_path();
    for (int level = 0; level < 6 && !folder.empty(); ++level) {
        if (std::filesystem::is_regular_file(folder / "lib" / version / "os.py", code)) {
            return folder;
        }
        if (folder == folder.root_path()) {
            break;
        }
        folder = folder.parent_path();
    }
    return std::nullopt;
}

[[noreturn]] void refuse_start(const PyStatus& status) {
    throw core::RuntimeError(std::string("Не удалось запустить встроенный Python: ") +
                             (status.err_msg != nullptr ? status.err_msg : "unknown error"));
}

} // namespace

void start_interpreter() {
    if (Py_IsInitialized() != 0) {
        return;
    }
    PyPreConfig preconfig;
    PyPreConfig_InitIsolatedConfig(&preconfig);
    preconfig.utf8_mode = 1;
#if defined(__SANITIZE_ADDRESS__)
    // Objects in the interpreter's own arenas would hide what they point to from the leak
    // checker; with the C allocator everything it holds stays visible.
    preconfig.allocator = PYMEM_ALLOCATOR_MALLOC;
#endif
    PyStatus status = Py_PreInitialize(&preconfig);
    if (PyStatus_Exception(status) != 0) {
        refuse_start(status);
    }

    PyConfig config;
    PyConfig_InitIsolatedConfig(&config);
    config.isolated = 1;
    config.use_environment = 0;
    config.user_site_directory = 0;
    // The editor's module comes from its candidate folders only, never from site folders.
    config.site_import = 0;
    config.safe_path = 1;
    config.write_bytecode = 0;
    config.buffered_stdio = 0;
    config.install_signal_handlers = 0;
    config.parse_argv = 0;
    config.pathconfig_warnings = 0;
    if (const std::optional<std::filesystem::path> home = stdlib_home()) {
        status = PyConfig_SetBytesString(&config, &config.home, home->c_str());
        if (PyStatus_Exception(status) != 0) {
            PyConfig_Clear(&config);
            refuse_start(status);
        }
    }
    status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status) != 0) {
        refuse_start(status);
    }
    // The main thread keeps the interpreter lock for the life of the process: no other
    // thread ever runs Python. The interpreter is never finalized, so no Handle can
    // outlive it.
}

Handle wrap(py::object object) {
    if (is_none(object)) {
        return Handle();
    }
    return Handle(std::make_shared<Handle::Impl>(Handle::Impl{std::move(object)}));
}

py::object unwrap(const Handle& handle) {
    if (!handle) {
        return py::none();
    }
    return handle.impl()->object;
}

// ---- failures

ScriptError script_error(const py::error_already_set& failure) {
    std::string kind = "Exception";
    std::string message;
    try {
        kind = text_form(failure.type().attr("__name__"));
        message = text_form(failure.value());
    } catch (const py::error_already_set&) {
        // A failure whose class or text cannot be read keeps the generic names.
    }
    if (kind.empty()) {
        kind = "Exception";
    }
    return ScriptError(kind, message.empty() ? kind : message);
}

bool is_ordinary(const py::error_already_set& failure) {
    return failure.matches(PyExc_Exception);
}

py::object marker() {
    return py::module_::import("builtins").attr("object")();
}

// ---- value tests

bool is_none(const py::handle& value) noexcept {
    return value.ptr() == nullptr || value.is_none();
}

bool is_exactly_false(const py::handle& value) noexcept {
    return value.ptr() == Py_False;
}

bool is_set(const py::handle& value) {
    if (is_none(value)) {
        return false;
    }
    const int truth = PyObject_IsTrue(value.ptr());
    if (truth < 0) {
        PyErr_Clear();
        return true;
    }
    return truth != 0;
}

bool is_text(const py::handle& value) noexcept {
    return value.ptr() != nullptr && PyUnicode_Check(value.ptr());
}

bool is_map(const py::handle& value) noexcept {
    return value.ptr() != nullptr && PyDict_Check(value.ptr());
}

bool is_sequence(const py::handle& value) noexcept {
    return value.ptr() != nullptr && (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr()));
}

bool is_plain(const py::handle& value) noexcept {
    return value.ptr() != nullptr && (PyUnicode_Check(value.ptr()) || PyLong_Check(value.ptr()) ||
                                      PyFloat_Check(value.ptr()));
}

std::optional<double> finite_number(const py::handle& value, double limit) {
    if (value.ptr() == nullptr || PyBool_Check(value.ptr())) {
        return std::nullopt;
    }
    double number = 0;
    if (PyFloat_Check(value.ptr())) {
        number = PyFloat_AsDouble(value.ptr());
    } else if (PyLong_Check(value.ptr())) {
        number = PyLong_AsDouble(value.ptr());
        if (number == -1.0 && PyErr_Occurred() != nullptr) {
            PyErr_Clear(); // beyond any double: absurd
            return std::nullopt;
        }
    } else {
        return std::nullopt;
    }
    if (!std::isfinite(number) || std::fabs(number) > limit) {
        return std::nullopt;
    }
    return number;
}

std::optional<std::string> utf8_text(const py::handle& text) {
    if (!is_text(text)) {
        return std::nullopt;
    }
    Py_ssize_t size = 0;
    const char* bytes = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (bytes == nullptr) {
        PyErr_Clear();
        return std::nullopt;
    }
    return std::string(bytes, static_cast<std::size_t>(size));
}

std::string text_form(const py::handle& value) {
    if (value.ptr() == nullptr) {
        return "None";
    }
    PyObject* const text = PyObject_Str(value.ptr());
    if (text == nullptr) {
        PyErr_Clear();
        return {};
    }
    const py::object owned = py::reinterpret_steal<py::object>(text);
    if (std::optional<std::string> plain = utf8_text(owned)) {
        return std::move(*plain);
    }
    PyObject* const encoded = PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass");
    if (encoded == nullptr) {
        PyErr_Clear();
        return {};
    }
    const py::object bytes = py::reinterpret_steal<py::object>(encoded);
    return core::utf8_replace_invalid(
        std::string(PyBytes_AsString(encoded), static_cast<std::size_t>(PyBytes_Size(encoded))));
}

std::string set_text_form(const py::handle& value) {
    return is_set(value) ? text_form(value) : std::string();
}

std::vector<py::object> values(const py::handle& raw) {
    std::vector<py::object> items;
    if (is_map(raw)) {
        PyObject* key = nullptr;
        PyObject* item = nullptr;
        Py_ssize_t position = 0;
        while (PyDict_Next(raw.ptr(), &position, &key, &item) != 0) {
            items.push_back(py::reinterpret_borrow<py::object>(item));
        }
    } else if (is_sequence(raw)) {
        for (const py::handle item : raw) {
            items.push_back(py::reinterpret_borrow<py::object>(item));
        }
    }
    return items;
}

std::optional<py::object> map_get(const py::handle& map, const char* key) {
    if (!is_map(map)) {
        return std::nullopt;
    }
    PyObject* const item = PyDict_GetItemString(map.ptr(), key);
    if (item == nullptr) {
        return std::nullopt;
    }
    return py::reinterpret_borrow<py::object>(item);
}

} // namespace bridge

// ---- Handle

Handle::Handle() noexcept = default;
Handle::Handle(std::shared_ptr<Impl> impl) noexcept : m_impl(std::move(impl)) {}
Handle::Handle(const Handle&) noexcept = default;
Handle::Handle(Handle&&) noexcept = default;
Handle& Handle::operator=(const Handle&) noexcept = default;
Handle& Handle::operator=(Handle&&) noexcept = default;
Handle::~Handle() = default;

bool Handle::same_object(const Handle& other) const noexcept {
    return m_impl != nullptr && other.m_impl != nullptr &&
           m_impl->object.ptr() == other.m_impl->object.ptr();
}

} // namespace editor_link
