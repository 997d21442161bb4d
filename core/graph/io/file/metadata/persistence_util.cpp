/*
 * Adds the action and path to an I/O error, and copies a hash map of lists into sorted pairs, so
 * that equal maps compare equal whatever their hash order.
 */
#include "graph/io/file/metadata/persistence_util.h"

#include <algorithm>

namespace tessel::metadata {

IoError io_error_context(std::string_view action, std::string_view path, IoError error) {
  return error.with_context(action, path);
}

ListMapEntries sorted_list_map_entries(const std::unordered_map<std::string, std::vector<std::string>>& map) {
  ListMapEntries out(map.begin(), map.end());
  if (out.size() >= 2) std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tessel::metadata
