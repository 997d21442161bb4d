// Rules on the engine-owned provenance keys in a freshly loaded graph.
//
// Older writers could store a schema rule or a constraint naming
// "git_sha", "modified_by" or "updated_at". A load removes each such rule,
// keeps everything else, and reports every removal as one line on standard
// error; it never fails and never refuses the file.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "graph/dir_graph/dir_graph.h"

namespace tessel::graph_file {

// Removes every rule naming a provenance key from the graph's schema and
// constraint tables; when anything went, prunes the constraint names that no
// longer name a constraint and writes one line per removal (sorted, repeats
// collapsed) to standard error. Returns those lines' texts.
std::vector<std::string> drop_provenance_constraints(DirGraph& g);

// One entry of the unique-key list: true when no property of it is a
// provenance key; otherwise the entry is noted in `dropped` and false is
// returned (the caller removes it).
bool retain_unique_constraint_key(std::vector<std::string>& dropped,
                                  const std::pair<std::string, std::vector<std::string>>& entry);

// Removes every registered constraint name whose constraint is no longer in
// the graph's constraint tables of its kind.
void prune_constraint_names(DirGraph& g);

}  // namespace tessel::graph_file
