// Statement rollback: what a running write statement keeps so that a failure
// leaves the graph exactly as it was before the statement.
//
// The graph's heavy components (the storage, the type, id, property,
// composite and range indexes, the key-constraint tuple indexes, the node and
// relationship embedding stores, the node time series, the secondary labels
// and the pending relationship checks) are never copied for a statement:
// every write to them appends to the undo journal installed in the storage,
// and rollback replays the journal newest first. Everything else (schema,
// ontology, type tables, interner, settings) is light and is restored from a
// copy taken when the statement began. The text indexes' documents are
// derived: what the statement's catch-ups folded in is marked dirty again,
// and the next catch-up reads the restored entities. So are the vector
// indexes' links: a refresh journals nothing, its store's tracker collects
// the rows it took in, and a rollback marks them dirty again.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "datatypes/result.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/dir_graph/undo_replay.h"
#include "graph/embeddings/text_indexes.h"

namespace tessel {

struct StatementSnapshot {
  struct None {};
  struct Journaled {
    bool capturing_at_start = false;
    std::uint64_t capture_mark = 0;  // captured changes when the statement began
    // The light components as they were, the heavy ones left empty.
    std::unique_ptr<DirGraph> light_copy;
    std::uint64_t instance = 0;
    std::uint64_t version = 0;
    // The key-constraint tuple indexes and the property, composite and range
    // indexes that existed: the journal covers their entries, not a
    // statement that creates or drops a whole index.
    std::set<KeyConstraintId> key_indexes;
    std::set<std::pair<std::string, std::string>> property_indexes;
    std::set<std::pair<std::string, std::vector<std::string>>> composite_indexes;
    std::set<std::pair<std::string, std::string>> range_indexes;
    // The text indexes, collecting what the statement's catch-ups take, and
    // the registries as the statement began (a build or a drop is undone by
    // putting them back).
    embeddings::StatementTextIndexes text_indexes;
    CowRef<NodeTextIndexes> node_text_indexes;
    CowRef<RelationshipTextIndexes> relationship_text_indexes;
  };
  std::variant<None, Journaled> state;

  bool is_none() const { return std::holds_alternative<None>(state); }
};

// Exchanges the heavy components of two graphs, nothing else.
void swap_heavy_components(DirGraph& a, DirGraph& b);

// REQUIRES: g held exclusively for the whole statement.
StatementSnapshot begin_statement_snapshot(DirGraph& g);
// The statement's changes stay; the journal is dropped.
void commit_statement_snapshot(StatementSnapshot snapshot, DirGraph& g);
// Puts the graph back to its state at begin_statement_snapshot. Fails only
// when undoing hits a broken internal invariant.
Result<void> rollback_statement_snapshot(StatementSnapshot snapshot, DirGraph& g);

}  // namespace tessel
