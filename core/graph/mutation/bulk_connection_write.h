// The bulk relationship writer: the rows of a ColumnFrame written as
// relationships of one type. Endpoints are found by id through the id
// indexes of the source and target types; an id that matches no node gets a
// provisional stub node (marked "_provisional", promoted by a later node row
// for the same id), so the row is still added. Every other column becomes a
// property of the relationship.
//
// Checks that can refuse the call (id columns, conflict mode, the constraint
// and ontology judgement of the batch) run before the first write. Like the
// node writer it makes no promise about partial writes of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "datatypes/result.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/mutation/bulk_report.h"
#include "graph/mutation/column_frame.h"
#include "graph/mutation/mutation_batch.h"

namespace tessel::mutation {

struct ConnectionAddReport {
  std::string operation = "add_connections";
  std::chrono::system_clock::time_point timestamp;
  std::vector<std::string> errors;
  std::vector<WarningRecord> warnings;
  std::uint64_t connections_created = 0;
  std::uint64_t connections_updated = 0;
  std::uint64_t connections_skipped = 0;
  std::uint64_t stubs_vivified = 0;
  std::uint64_t property_fields_tracked = 0;
  double processing_time_ms = 0;
  // What a first load counted of identical rows (none for a later load);
  // its advisory is among `warnings` as well.
  std::optional<DuplicateEdgeStats> duplicates;
};

struct ConnectionLoadSpec {
  std::string connection_type;
  std::string source_type;
  std::string source_id_field;
  std::string target_type;
  std::string target_id_field;
  std::optional<std::string> source_title_field;
  std::optional<std::string> target_title_field;
  std::optional<std::string> conflict_handling;  // none: "update"
  // Keep one relationship per identical (source, target, properties) row of
  // a first load instead of one per row.
  bool distinct = false;
  // Each source node a row names loses its relationships of the type first;
  // the rows are then appended, so a repeated load leaves the same edges.
  bool replace = false;
  // The rows are appended as in a first load although the type already has
  // relationships from the source type: a later part of one load that began
  // as a first load (a junction table's rows of another target type).
  bool append = false;
  // Rows of a first load are counted for the identical-rows advisory (and
  // for `distinct`, which counts them whatever this says).
  bool count_identical = true;
};

// True when the graph has recorded no relationship of the type, or recorded
// it only from other source types: rows are then appended without looking
// for existing relationships to merge into.
bool is_first_load_for_source_type(const DirGraph& g, std::string_view connection_type, std::string_view source_type);

// Every check of add_connections_batch that precedes its first write (names,
// conflict mode, id columns, endpoint resolution, the batch's admission),
// writing nothing.
Result<void> check_connections(const DirGraph& g, const ColumnFrame& frame, const ConnectionLoadSpec& spec);

// REQUIRES: g held exclusively.
Result<ConnectionAddReport> add_connections_batch(DirGraph& g, const ColumnFrame& frame,
                                                  const ConnectionLoadSpec& spec);
// The same load from a frame whose endpoint ids the caller needs no more:
// the cells of the two id columns are freed as soon as the endpoints are
// found (a column that is also a title column stays), so that a large load
// does not hold them beside the relationships it makes. The other columns
// stay as they were.
Result<ConnectionAddReport> add_connections_batch_freeing_ids(DirGraph& g, ColumnFrame& frame,
                                                              const ConnectionLoadSpec& spec);

}  // namespace tessel::mutation
