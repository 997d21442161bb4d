// Materialized ontology labels: every declared supertype (a class another
// declared class names as its is_a parent) stamped as a secondary label on
// the live nodes of its closure (the class and its declared descendants),
// kept as a managed label; their drift from the closure; their withdrawal;
// and clearing the whole declaration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "datatypes/result.h"
#include "graph/dir_graph/dir_graph.h"

namespace tessel {

struct MaterializedLabel {
  std::string label;
  std::uint64_t stamped = 0;  // nodes that received the label in this call
  ManagedLabelMode state = ManagedLabelMode::Closed;
  std::vector<std::string> warnings;
};

// The records per managed label in label order, or the refusal text when a
// label already has members outside its closure and `adopt` is false (then
// nothing is stamped). REQUIRES: g held exclusively.
std::variant<std::vector<MaterializedLabel>, std::string> apply_ontology(DirGraph& g, bool adopt);

struct LabelDrift {
  std::string label;
  ManagedLabelMode state = ManagedLabelMode::Closed;
  std::uint64_t extra = 0;    // members whose type lies outside the closure
  std::uint64_t missing = 0;  // closure nodes without the label
};

std::vector<LabelDrift> ontology_label_drift(const DirGraph& g);

// Withdraws every managed label from the nodes carrying it and forgets the
// labels; the number of withdrawals. REQUIRES: g held exclusively.
std::uint64_t dematerialize_ontology_labels(DirGraph& g);

// Withdraws the managed labels and installs the empty declaration (handed
// to the write-ahead log like any declaration); nothing changes and the
// answer is the refusal text while the operator's lock is set. REQUIRES: g
// held exclusively.
Result<std::optional<std::string>> clear_ontology_declaration(DirGraph& g);

}  // namespace tessel
