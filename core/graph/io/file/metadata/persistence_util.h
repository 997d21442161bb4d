// Small routines shared by the graph file, disk workspace and spill code.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "datatypes/graph_error.h"

namespace tessel::metadata {

// "{action} '{path}': {error's text}", keeping the error's kind and code, so
// callers can still tell "not found" from "permission denied". Actions in
// use: "opening", "reading", "reading the header of", "reading the metadata
// of", "memory-mapping", "memory-mapping {n} bytes of", "creating the spill
// directory".
IoError io_error_context(std::string_view action, std::string_view path, IoError error);

using ListMapEntries = std::vector<std::pair<std::string, std::vector<std::string>>>;

// A comparable copy of a map from a name to a list of names: every entry,
// sorted by key (byte order), then by the list element by element.
ListMapEntries sorted_list_map_entries(const std::unordered_map<std::string, std::vector<std::string>>& map);

}  // namespace tessel::metadata
