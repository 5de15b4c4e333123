#include "core/json.hpp"

#include "core/errors.hpp"
#include "core/py.hpp"

#include <cmath>
#include <vector>

namespace core {

bool has_non_finite(const Json& value) {
    std::vector<const Json*> stack{&value};
    while (!stack.empty()) {
        const Json* current = stack.back();
        stack.pop_back();
        if (current->is_number_float()) {
            if (!std::isfinite(current->get<double>())) {
                return true;
            }
        } else if (current->is_structured()) {
            for (const auto& item : *current) {
                stack.push_back(&item);
            }
        }
    }
    return false;
}

namespace {

std::string dump_checked(const Json& value, int indent) {
    if (has_non_finite(value)) {
        throw ValueError("Out of range float values are not JSON compliant");
    }
    try {
        return value.dump(indent, ' ', false, Json::error_handler_t::strict);
    } catch (const Json::type_error& failure) {
        throw UnicodeEncodeError(failure.what());
    }
}

} // namespace

std::string dump_protocol(const Json& value) {
    return dump_checked(value, -1);
}

std::string dump_file(const Json& value) {
    return dump_checked(value, 2);
}

namespace {

void append_spaced(std::string& out, const Json& value) {
    switch (value.type()) {
    case Json::value_t::object: {
        out.push_back('{');
        bool first = true;
        for (const auto& [key, item] : value.items()) {
            if (!first) {
                out += ", ";
            }
            first = false;
            out += Json(key).dump(-1, ' ', false, Json::error_handler_t::strict);
            out += ": ";
            append_spaced(out, item);
        }
        out.push_back('}');
        return;
    }
    case Json::value_t::array: {
        out.push_back('[');
        bool first = true;
        for (const Json& item : value) {
            if (!first) {
                out += ", ";
            }
            first = false;
            append_spaced(out, item);
        }
        out.push_back(']');
        return;
    }
    case Json::value_t::number_float:
        out += py_float_repr(value.get<double>());
        return;
    default:
        out += value.dump(-1, ' ', false, Json::error_handler_t::strict);
        return;
    }
}

} // namespace

std::string dump_spaced(const Json& value) {
    if (has_non_finite(value)) {
        throw ValueError("Out of range float values are not JSON compliant");
    }
    std::string out;
    try {
        append_spaced(out, value);
    } catch (const Json::type_error& failure) {
        throw UnicodeEncodeError(failure.what());
    }
    return out;
}

Json parse_json(std::string_view text) {
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB &&
        static_cast<unsigned char>(text[2]) == 0xBF) {
        throw JSONDecodeError(
            "Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)");
    }
    try {
        return Json::parse(text.begin(), text.end(), nullptr, true, false);
    } catch (const Json::parse_error& failure) {
        throw JSONDecodeError(failure.what());
    }
}

} // namespace core
