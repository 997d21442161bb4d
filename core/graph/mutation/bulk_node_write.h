// The bulk node writer: the rows of a ColumnFrame written as nodes of one
// type. A row whose id the type's id index holds updates that node under the
// conflict mode; any other row creates a node. Before anything is written the
// call checks the type's key fields, the column names and the declared
// constraints, and records the property types of the columns.
//
// The writer makes no promise about partial writes of its own: callers that
// must leave the graph as it was on failure run it inside a statement
// snapshot (the Python loaders do).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "datatypes/result.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/mutation/bulk_report.h"
#include "graph/mutation/column_frame.h"
#include "graph/mutation/connection_batch.h"

namespace tessel::mutation {

struct NodeAddReport {
  std::string operation = "add_nodes";
  std::chrono::system_clock::time_point timestamp;
  std::vector<std::string> errors;  // row and type notes; the write still happened
  std::vector<WarningRecord> warnings;
  std::uint64_t nodes_created = 0;
  std::uint64_t nodes_updated = 0;
  std::uint64_t nodes_skipped = 0;
  double processing_time_ms = 0;
};

struct NodeLoadSpec {
  std::string node_type;
  std::string id_field;
  std::optional<std::string> title_field;
  std::optional<std::string> conflict_handling;  // none: "update"
  // Secondary labels given to every node whose id a row holds.
  std::vector<std::string> labels;
};

// The mode word, byte for byte; anything else is refused with the
// invalid-argument error naming the five words.
Result<ConflictHandling> parse_conflict_word(const std::optional<std::string>& word);

// The advisories of a node load whose id or title column is not the column
// of that built-in name although the frame has one: that column is stored as
// an ordinary property and n.id / n.title answer with the key column instead
// ("identity_column_shadowed", data_shape).
std::vector<WarningRecord> identity_column_warning(std::string_view node_type, std::string_view id_column,
                                                   std::string_view title_column, std::span<const std::string> columns,
                                                   const std::optional<std::string>& declared_title_field);

// Every check of add_nodes_batch that can refuse it (abstract class, key
// fields, conflict mode, key columns, declared constraints, keys and the
// ontology's node rules), writing nothing but the type's id index. The
// names of the frame and the spec are interned already.
Result<void> check_nodes_batch(DirGraph& g, const ColumnFrame& frame, const NodeLoadSpec& spec);

// REQUIRES: g held exclusively.
Result<NodeAddReport> add_nodes_batch(DirGraph& g, ColumnFrame frame, const NodeLoadSpec& spec);

// The relationship presence rules of the graph's ontology around one bulk
// write: begin empties the lists of what units of work touched, so that
// finish judges this write's nodes and relationships alone. Finish returns
// the first refusing finding as its error (the caller undoes the write) and
// appends the warn-level findings as "ontology_warning" records. Nothing
// happens when the graph has no such rules.
void begin_relationship_guard(DirGraph& g);
Result<void> finish_relationship_guard(DirGraph& g, std::vector<WarningRecord>& warnings);

// The note of values whose type word merges with the recorded one into
// "mixed"; none otherwise.
std::optional<std::string> type_mismatch_note(std::string_view property, std::string_view recorded,
                                              std::string_view incoming, std::string_view resolved);

}  // namespace tessel::mutation
