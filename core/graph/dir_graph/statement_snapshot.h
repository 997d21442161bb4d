// Statement rollback: what a running write statement keeps so that a failure
// leaves the graph exactly as it was before the statement.
//
// The storage (nodes, edges, property columns) is never copied for a
// statement: an undo journal installed in it records every change, and
// rollback replays it. Everything else is taken as a copy that shares its
// big parts: the index stacks share their levels (the statement's writes go
// to new levels of the live graph), the small tables are copied.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "datatypes/result.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/dir_graph/undo_replay.h"

namespace tessel {

struct StatementSnapshot {
  struct None {};
  struct Journaled {
    bool capturing_at_start = false;
    std::uint64_t capture_mark = 0;  // captured changes when the statement began
    // The graph as it was, without its storage (an empty Memory backend
    // stands in for it).
    std::unique_ptr<DirGraph> light_copy;
    std::uint64_t instance = 0;
    std::uint64_t version = 0;
  };
  std::variant<None, Journaled> state;

  bool is_none() const { return std::holds_alternative<None>(state); }
};

// Exchanges the storage backends of two graphs, nothing else.
void swap_heavy_components(DirGraph& a, DirGraph& b);

// REQUIRES: g held exclusively for the whole statement.
StatementSnapshot begin_statement_snapshot(DirGraph& g);
// The statement's changes stay; the journal is dropped.
void commit_statement_snapshot(StatementSnapshot snapshot, DirGraph& g);
// Puts the graph back to its state at begin_statement_snapshot. Fails only
// when undoing hits a broken internal invariant.
Result<void> rollback_statement_snapshot(StatementSnapshot snapshot, DirGraph& g);

}  // namespace tessel
