// A graph in one storage mode for running statements against, as the case
// runner and the verification run both do: made empty, saved and loaded back
// in its mode, and each statement run the way the Python front end runs it
// (execute_mut when it writes, else execute_read) with its outcome in the
// text a case file writes.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "case_file.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/io/file/disk_directory.h"
#include "graph/io/file/graph_file_io.h"
#include "graph/languages/cypher/executor/pipeline/query_entry.h"
#include "graph/storage/mapped/scratch_dir.h"
#include "platform/spill_dirs.h"

namespace tessel::cases {

// A graph and the scratch directories its mapped columns live in; a disk
// graph also its directory (private, removed with the graph) and binding.
struct LiveGraph {
  SharedDirGraph graph;
  std::shared_ptr<disk_workspace::ScratchDirRegistry> scratch;
  std::shared_ptr<storage::ScratchDir> directory;
  std::shared_ptr<graph_file::DiskBinding> disk;
};

Result<LiveGraph> empty_graph(graph_file::StorageMode mode);

// The graph's bytes, loaded back in the same storage mode; a disk graph
// saved as a new generation and its directory loaded back.
Result<void> save_and_reload(LiveGraph& live, graph_file::StorageMode mode);

// What a setup line sets that statements cannot: schema, id and title
// fields, spatial configurations.
Result<void> apply_setup_options(DirGraph& g, const Setup& setup);
// What a setup line asks of the graph its statements made: the ontology
// declared and its labels materialised.
Result<void> apply_setup_ontology(DirGraph& g, const Setup& setup);

// What one statement gave: the outcome as a case file writes it, and
// whether it took the write road and moved the graph's version.
struct Outcome {
  Expectation got;
  std::vector<std::vector<Value>> values;  // the rows of `got` as values, for their order keys
  bool wrote = false;
  bool explained = false;  // EXPLAIN shows a plan without running it
  bool version_moved = false;
};

Outcome execute_statement(LiveGraph& live, const std::string& text, const cypher::exec::QueryOptions& options);

// The whole plan a read is prepared into, as text; nothing when it does not
// prepare. The executor reads nothing but the plan, so two equal plans give
// equal answers.
std::optional<std::string> plan_text(const LiveGraph& live, const std::string& text,
                                     const cypher::exec::QueryOptions& options);

// The counters line a case file writes for these counts.
std::string counters_line(const std::map<std::string, std::uint64_t>& counters);

// An expectation in the text a case file writes it in, rows sorted when the
// order is not pinned.
std::string expectation_text(Expectation e, bool unordered);

}  // namespace tessel::cases
