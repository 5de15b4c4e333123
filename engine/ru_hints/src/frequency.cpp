/*
 * Turns the packed word list into a hash map for lookups by word. load() reads the file under a
 * size limit and passes the bytes to from_gzip(), which unpacks them, checks the UTF-8,
 * lower-cases the text and streams the JSON through CountsReader. The map is filled only after the
 * whole text has parsed, so a damaged list yields an exception and never a partial list.
 */
#include "frequency.hpp"

#include "data_files.hpp"

#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/text_case.hpp"
#include "core/utf8.hpp"

#include <zlib.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

namespace ru_hints::detail {

namespace {

// The list installed is 108 kB packed and 0.4 MB unpacked.
constexpr std::uint64_t MAX_COMPRESSED_BYTES = 4 << 20;
constexpr std::size_t MAX_TEXT_BYTES = 16 << 20;
constexpr std::int64_t MAX_COUNT = std::int64_t{1} << 53;

constexpr const char* DAMAGED_FREQUENCY =
    "Частотный словарь в папке данных программы повреждён. Переустановите программу.";

[[noreturn]] void throw_damaged_list(std::optional<std::uint64_t> offset = std::nullopt) {
    core::ValueError failure(DAMAGED_FREQUENCY);
    if (offset) {
        failure.set_offset(*offset);
    }
    throw failure;
}

struct InflateStream {
    // Zeroed because inflateInit2() reads the allocator and input fields; null allocators select
    // zlib's own.
    z_stream stream{};
    InflateStream() {
        // 16 + MAX_WBITS: a gzip header and trailer around the deflate data.
        if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) {
            throw std::bad_alloc();
        }
    }
    InflateStream(const InflateStream&) = delete;
    InflateStream& operator=(const InflateStream&) = delete;
    // Frees zlib's state on every way out of gunzip(), its exceptions included.
    ~InflateStream() { inflateEnd(&stream); }
};

// Unpacks every gzip member of the input; zero bytes after the last one are padding.
std::string gunzip(std::string_view compressed) {
    InflateStream inflater;
    z_stream& stream = inflater.stream;
    // zlib declares the input pointer without const, but inflate() only reads through it.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    stream.avail_in = static_cast<uInt>(compressed.size());
    std::string text;
    char buffer[65536];
    for (;;) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        const int status = inflate(&stream, Z_NO_FLUSH);
        // A call that can make no progress returns Z_BUF_ERROR, which is refused here too, so
        // input that stops early cannot keep the loop running.
        if (status != Z_OK && status != Z_STREAM_END) {
            throw_damaged_list(stream.total_in);
        }
        const std::size_t produced = sizeof buffer - stream.avail_out;
        // Checked before the append, so a small file that expands enormously is stopped with at
        // most one 64 KiB buffer unpacked beyond the limit.
        if (text.size() + produced > MAX_TEXT_BYTES) {
            throw_damaged_list(stream.total_in);
        }
        text.append(buffer, produced);
        if (status == Z_STREAM_END) {
            const std::string_view rest(reinterpret_cast<const char*>(stream.next_in),
                                        stream.avail_in);
            // Also true when nothing is left. Any other byte than zero means a further member has
            // to follow.
            if (rest.find_first_not_of('\0') == std::string_view::npos) {
                return text;
            }
            // The reset keeps next_in and avail_in, so the next round starts at the following
            // member and its output is appended to the same text.
            if (inflateReset(&stream) != Z_OK) {
                throw_damaged_list(stream.total_in);
            }
        } else if (stream.avail_in == 0 && produced == 0) {
            throw_damaged_list(compressed.size()); // the stream ends before its trailer
        }
    }
}

// Reads the object's pairs straight into the map, refusing any other shape.
class CountsReader : public nlohmann::json_sax<nlohmann::json> {
public:
    // Pairs in file order, with repeated keys still present.
    std::vector<std::pair<std::string, std::int64_t>> pairs;

    // Returning false from a handler stops the parse, which from_gzip() then reports as a damaged
    // list.
    bool null() override { return false; }
    bool boolean(bool) override { return false; }
    bool number_integer(number_integer_t value) override { return take(value); }
    bool number_unsigned(number_unsigned_t value) override {
        // Compared while still unsigned: a value above the signed range could turn negative in the
        // cast and pass the check in take().
        return value <= static_cast<number_unsigned_t>(MAX_COUNT) &&
               take(static_cast<std::int64_t>(value));
    }
    // Refuses 1.5 and 1e3, and also integers too large for 64 bits, which the parser delivers as
    // floats.
    bool number_float(number_float_t, const string_t&) override { return false; }
    bool string(string_t&) override { return false; }
    bool binary(binary_t&) override { return false; }
    // Only the outermost object brings the depth to 1; an object used as a value would make it 2
    // and is refused.
    bool start_object(std::size_t) override { return ++m_depth == 1; }
    bool key(string_t& key) override {
        m_key = std::move(key);
        m_has_key = true;
        return true;
    }
    bool end_object() override {
        --m_depth;
        return true;
    }
    bool start_array(std::size_t) override { return false; }
    bool end_array() override { return false; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    // Accepts a number only as the value of a key in the outer object, so a bare number as the
    // whole text fails. Clearing the flag uses up the key, whose string has been moved out.
    bool take(std::int64_t value) {
        if (m_depth != 1 || !m_has_key || value > MAX_COUNT || value < -MAX_COUNT) {
            return false;
        }
        pairs.emplace_back(std::move(m_key), value);
        m_has_key = false;
        return true;
    }
    int m_depth = 0;
    std::string m_key;
    bool m_has_key = false;
};

} // namespace

std::unique_ptr<FrequencyList> FrequencyList::load(const std::filesystem::path& path) {
    return from_gzip(read_data_file(path, MAX_COMPRESSED_BYTES));
}

std::unique_ptr<FrequencyList> FrequencyList::from_gzip(std::string_view compressed) {
    const std::string text = gunzip(compressed);
    if (!core::is_valid_utf8(text)) {
        // This offset counts bytes of the unpacked text, not of the file.
        throw_damaged_list(core::first_invalid_utf8(text));
    }
    // Lower-casing can make keys equal: "Кот" and "кот" become one word, and the later count
    // replaces the earlier.
    const std::string lowered = core::unicode_lower(text);
    CountsReader reader;
    // The final argument is strict mode, which refuses anything but whitespace after the object.
    if (!nlohmann::json::sax_parse(lowered, &reader, nlohmann::json::input_format_t::json, true)) {
        throw_damaged_list();
    }
    auto list = std::unique_ptr<FrequencyList>(new FrequencyList());
    list->m_counts.reserve(reader.pairs.size());
    for (auto& [word, count] : reader.pairs) {
        list->m_counts.insert_or_assign(std::move(word), count); // the last of equal keys wins
    }
    return list;
}

// A stored count of 0 looks the same as a missing word here; contains() tells them apart.
std::int64_t FrequencyList::count(std::string_view word) const noexcept {
    const auto found = m_counts.find(word);
    return found == m_counts.end() ? 0 : found->second;
}

bool FrequencyList::contains(std::string_view word) const noexcept {
    return m_counts.find(word) != m_counts.end();
}

} // namespace ru_hints::detail
