// The Rich styled-text container of a text title: located five levels deep in the
// effect payload's protobuf message (field numbers 1, 9, 3, 1, 8), read strictly into
// its text fragments, and rewritten with a new text spread over the same fragments so
// that unchanged characters keep their styling.
#pragma once

#include "drp_codecs/protobuf_wire.hpp"

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace drp_codecs {

struct RichRun;
struct RichHit;
struct RichText;

// Takes one message; returns every (container, index path) on the field-number path in
// depth-first stored order. Raises the refusals of read_pb for a payload on the path.
std::vector<RichHit> rich_blobs_and_paths(std::string_view message);

// Takes one message; returns its only container. Raises UnsupportedTitleError
// "Ожидалось одно текущее Rich-значение; найдено N" and the refusals of read_pb.
RichHit rich_blob_and_path(std::string_view message);

// Takes one container; checks all of it and returns its fragments in order (never
// empty). Raises UnsupportedTitleError with the container's refusal texts.
std::vector<RichRun> rich_runs(std::string_view blob);

// Takes one container; returns the fragments' texts joined, the first fragment's start
// and the last fragment's end. Raises the refusals of rich_runs.
RichText text_in_rich_blob(std::string_view blob);

// Takes a container and a UTF-8 text; returns the container rewritten with that text
// (the same bytes when the text is unchanged). Raises the refusals of rich_runs,
// core::ValueError "Embedded NUL is unsupported" / "Title text exceeds 2 MiB", a
// core::UnicodeError for text that is not UTF-8, core::AssertionError "Rich encoding
// roundtrip failed".
std::string update_rich_blob(std::string_view blob, std::string_view new_text);

// Takes a message holding exactly one container and its replacement; returns the message
// with the container and the five enclosing length prefixes replaced. Raises the
// refusals of rich_blob_and_path, read_pb and replace_pb_field.
std::string updated_rich_pb(std::string_view message, std::string_view new_blob);

// Takes the runs of a container and a UTF-8 text; returns one piece per run, joined
// equal to the text: kept characters stay in their run, inserted and replaced ones go
// to the run of the old characters around them.
std::vector<std::string> _distribute_rich_text(const std::vector<RichRun>& runs,
                                               std::string_view new_text);

// The largest sum of fragment text bytes (UTF-16LE) of one container.
inline constexpr std::size_t MAX_TEXT_BYTES = 2097152;
// The most fragments one container may hold.
inline constexpr std::size_t MAX_RICH_FRAGMENTS = 16384;

// Index path of a container: per level, the position of the chosen field among all
// fields of that level's message.
using RichPath = std::array<std::size_t, 5>;

// One text fragment of a container. offset/start/end point into the container.
struct RichRun {
    std::string text; // UTF-8
    std::size_t offset = 0;
    std::size_t start = 0;
    std::size_t end = 0;
    std::string suffix; // style reference and trailing bytes, as stored
};

struct RichHit {
    std::string blob;
    RichPath path{};
};

struct RichText {
    std::string text;
    std::size_t start = 0;
    std::size_t end = 0;
};

} // namespace drp_codecs
