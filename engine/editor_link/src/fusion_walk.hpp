// The walk over every tool of one Fusion composition (groups and macros included) and
// the proof that a tool's StyledText input holds a plain constant text.
#pragma once

#include "bridge.hpp"

#include <optional>
#include <string>
#include <vector>

namespace editor_link {

inline constexpr int MAX_FUSION_DEPTH = 32;
inline constexpr std::size_t MAX_FUSION_TOOLS = 100000;
inline constexpr std::size_t MAX_STYLED_TEXT_CHARS = 250000;

struct ToolMetadata {
    std::string name;
    std::string registry_id;
};

// The tool's name (TOOLS_Name, else TOOLS_ID) and registry id (TOOLS_RegID, else
// TOOLS_ID, else GetID()), each empty when Resolve gives none. Never raises for a handle.
ToolMetadata _tool_metadata(const py::handle& tool);

// The handle of the tool's StyledText input: its attribute when that is an object, else
// the input among GetInputList() whose INPS_ID is "StyledText"; None when there is none.
py::object _styled_input(const py::handle& tool);

// The proof of one tool's StyledText: the text, or the reason why it cannot be written
// safely (never both).
struct StaticText {
    std::optional<std::string> text;
    std::string reason;
};
StaticText _static_text(const py::handle& tool, const py::handle& comp);

struct WalkRow {
    std::vector<std::string> path;
    py::object tool;
    std::string registry_id;
};

// Every tool of `comp`, depth first and pre-order, groups before plain tools at each
// level, each tool handle once. Raises ResolveWorkflowError when the tool list cannot be
// read, groups nest deeper than 32 levels or the composition has more than 100000 tools.
std::vector<WalkRow> _walk_fusion_tools(const py::handle& comp);

} // namespace editor_link
