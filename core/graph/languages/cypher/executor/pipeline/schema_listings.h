// The rows SHOW INDEXES and SHOW CONSTRAINTS list, and the names DROP
// CONSTRAINT resolves: every index and every declared constraint of a graph
// as one uniform row each, sorted by name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "graph/schema/constraint_finding.h"

namespace tessel {
struct DirGraph;
}

namespace tessel::cypher::exec {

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

struct ConstraintOverviewRow {
  std::string name;
  std::vector<std::string> labels_or_types;
  std::vector<std::string> properties;
  bool on_relationship = false;
  ConstraintKind kind = ConstraintKind::Unique;
  std::optional<DeclaredPropertyType> property_type;
};

// "PROPERTY", "RANGE", "FULLTEXT" or "VECTOR".
std::string_view index_row_type(IndexRowKind kind);

// Property, composite and range indexes, then vector indexes of node and
// relationship embedding stores; sorted by name, then kind.
std::vector<IndexOverviewRow> index_overview_rows(const DirGraph& g);

// UNIQUE and NODE KEY declarations, node NOT NULL, node PROPERTY TYPE,
// relationship NOT NULL and relationship PROPERTY TYPE; sorted by name, then
// by the listing's type word.
std::vector<ConstraintOverviewRow> constraint_overview_rows(const DirGraph& g);

// The smallest registered name of the constraint on (type, properties), the
// properties compared as sets; else its target text ("T.p", "T.(a, b)").
std::string constraint_display_name(const DirGraph& g, bool on_relationship, const std::string& type,
                                    const std::vector<std::string>& properties);

}  // namespace tessel::cypher::exec
