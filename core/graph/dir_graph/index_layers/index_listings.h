// Every index and every declared constraint of a graph as uniform rows: the
// rows of SHOW INDEXES / SHOW CONSTRAINTS, db.indexes and db.constraints, and
// the index texts of the schema overview. Read-only; never fail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/dir_graph/dir_graph.h"
#include "graph/schema/base/constraint_finding.h"

namespace tessel::introspection {

enum class IndexRowKind : std::uint8_t { SingleProperty = 0, Composite = 1, Range = 2, Fulltext = 3, Vector = 4 };

struct IndexOverviewRow {
  std::string name;
  IndexRowKind kind = IndexRowKind::SingleProperty;
  std::string entity_type;  // "NODE" or "RELATIONSHIP"
  std::vector<std::string> labels_or_types;
  std::vector<std::string> properties;
  std::string state;  // "ONLINE" or "DEFERRED"
  std::optional<bool> stale;
  std::optional<std::uint64_t> delta;
  std::optional<std::uint64_t> unembedded;
};

// "PROPERTY", "RANGE", "FULLTEXT" or "VECTOR".
std::string_view index_type_text(IndexRowKind kind);

struct ConstraintOverviewRow {
  std::string name;
  std::vector<std::string> labels_or_types;
  std::vector<std::string> properties;
  bool on_relationship = false;
  ConstraintKind kind = ConstraintKind::Unique;
  std::optional<DeclaredPropertyType> property_type;
};

// "UNIQUENESS", "NODE_KEY", "RELATIONSHIP_PROPERTY_EXISTENCE", ...
std::string_view constraint_type_text(const ConstraintOverviewRow& row);
std::string_view constraint_entity_text(const ConstraintOverviewRow& row);

// Sorted by name (bytewise), then by kind.
std::vector<IndexOverviewRow> index_overview_rows(const DirGraph& g);
// Sorted by name (bytewise), then by the type text.
std::vector<ConstraintOverviewRow> constraint_overview_rows(const DirGraph& g);
// The smallest registered name of a constraint on the same entity, label and
// property set; else "{label}.{property}" or "{label}.({p1}, {p2})".
std::string constraint_display_name(const DirGraph& g, bool on_relationship, std::string_view label,
                                    const std::vector<std::string>& properties);

// A listing's list of names as one list value, in the order given.
Value text_list(const std::vector<std::string>& items);

}  // namespace tessel::introspection
