// explore: one markdown answer to "how does X work in this codebase" over a
// graph built from source code. Code entities are ranked by a lexical match
// of the query against their titles, signatures and docstrings; their
// neighbourhood is walked along the code relationships; the entry points'
// source lines are quoted from their files, each read only from inside the
// given source roots.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "graph/dir_graph/dir_graph.h"

namespace tessel::fluent {

struct ExploreOptions {
  std::uint64_t max_entities = 10;
  std::uint64_t max_depth = 2;
  std::uint64_t source_budget = 32768;  // bytes of rendered source lines
  bool include_source = true;
};

// Never fails: an empty query, no match and unreadable files are reported
// in the text. A stored file path is read only when it is relative, holds no
// "..", and resolves (symlinks included) inside one of `source_roots`.
std::string explore_code(const DirGraph& g, std::string_view query, const ExploreOptions& options,
                         const std::vector<std::filesystem::path>& source_roots);

}  // namespace tessel::fluent
