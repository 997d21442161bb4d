// What skills and recipes share: the scan of a reserved node type, a node's
// property as text, the path-safe name rule, and the file operations of
// their exports and imports.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "datatypes/result.h"
#include "graph/dir_graph/dir_graph.h"

namespace tessel::recipes {

// Live nodes of the type, in slot order.
std::vector<std::uint32_t> nodes_of_reserved_type(const DirGraph& g, std::string_view type);
// A String property unchanged, another value as its display text, absent as "".
std::string node_text_property(const DirGraph& g, std::uint32_t node, std::string_view property);

// No white space, control character (C0, DEL, C1), '/', '\' or ':'.
bool is_path_safe_token(std::string_view name);

// The directory and its missing parents (FileIo on failure).
Result<void> make_directories(const std::string& directory);
// Creates or truncates a regular file, never through a symbolic link, and
// writes the text (FileIo on failure).
Result<void> write_new_file(const std::string& path, std::string_view text);
Result<std::string> read_text_file(const std::string& path);
// A directory: its regular "*.md" files (lower-case extension, non-empty
// stem), sorted by name; any other path: itself. FileNotFound when the path
// cannot be examined.
Result<std::vector<std::string>> markdown_files_at(const std::string& path);

}  // namespace tessel::recipes
