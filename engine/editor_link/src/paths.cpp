/*
 * Checks paths on disk through error codes, so that neither check throws, and turns a path into
 * the interpreter's text.
 */
#include "paths.hpp"

#include "editor_link/live_scan.hpp"

#include <system_error>

namespace editor_link::detail {

// A status that cannot be read, say for lack of permission, is not not_found, so the place counts
// as taken.
bool something_at(const std::filesystem::path& path) noexcept {
    std::error_code code;
    return std::filesystem::symlink_status(path, code).type() !=
           std::filesystem::file_type::not_found;
}

bool is_drp_sized(const std::filesystem::path& path) noexcept {
    std::error_code code;
    if (!std::filesystem::is_regular_file(path, code) || code) {
        return false;
    }
    const std::uintmax_t size = std::filesystem::file_size(path, code);
    return !code && size >= MIN_DRP_BYTES;
}

py::object path_object(const std::filesystem::path& path) {
    const std::string& text = path.native();
    PyObject* const object =
        PyUnicode_DecodeFSDefaultAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    if (object == nullptr) {
        throw bridge::script_error(py::error_already_set());
    }
    // The decoder returns a new reference, which is taken over here without raising its count.
    return py::reinterpret_steal<py::object>(object);
}

} // namespace editor_link::detail
