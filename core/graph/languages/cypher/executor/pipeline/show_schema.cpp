/*
 * Answers the listings of a graph's indexes, constraints and ontology as row sets. Each listing
 * takes the graph from the execution context, turns its catalogue entries into rows of cells, and
 * hands them with the column names to one helper that binds cells to names by position. Cell order
 * therefore has to follow the name list at the end of each function. Absent optional values become
 * null cells, while empty lists and maps stay empty values. Nothing here changes the graph.
 */
#include "graph/languages/cypher/executor/pipeline/show_schema.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "datatypes/prop_map.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/dir_graph/index_layers/index_listings.h"
#include "graph/languages/cypher/executor/match/dir_graph_reader.h"
#include "graph/ontology/base/ontology_store.h"

namespace tessel::cypher::exec {
namespace {

using introspection::text_list;

// An empty map gives an empty map value, not null; the entries are added in key order, as std::map
// iterates.
Value text_map(const std::map<std::string, std::string>& entries) {
  PropEntries out;
  for (const auto& [k, v] : entries) out.emplace_back(k, Value(v));
  return Value(prop_map_from_entries(std::move(out)));
}

// Keeps absent apart from zero: an empty optional is null, while a count of 0 stays the integer 0.
// Unsigned counts are cast to the signed 64-bit integer passed to Value.
template <class T>
Value optional_value(const std::optional<T>& v) {
  if (!v) return Value();
  if constexpr (std::is_same_v<T, std::uint64_t>)
    return Value(static_cast<std::int64_t>(*v));
  else
    return Value(*v);
}

// REQUIRES: every inner vector holds at least one cell per column, since cells are indexed by
// column position without a check. No cells gives a table with its columns and no rows.
RowSet table(std::vector<std::string> columns, std::vector<std::vector<Value>> cells) {
  RowSet out;
  for (std::vector<Value>& row_cells : cells) {
    BindingRow row;
    for (std::size_t i = 0; i < columns.size(); ++i) row_set_value(row, columns[i], std::move(row_cells[i]));
    out.rows.push_back(std::move(row));
  }
  // Moved only after the loop, which reads the names for every row.
  out.columns = std::move(columns);
  return out;
}

Result<const DirGraph*> graph_of(const ExecutionContext& ctx) {
  const DirGraph* g = dir_graph_of(ctx);
  // Callers dereference the pointer without a test of their own, so null has to stop here.
  TESSEL_CHECK(g != nullptr, "schema listings need a graph-backed reader");
  return g;
}

// The level word, then each per-facet override as facet=level.
std::string enforcement_text(EnforcementLevel level, const std::map<std::string, EnforcementLevel>& overrides) {
  std::string out(enforcement_word(level));
  if (overrides.empty()) return out;
  // Map order makes the text stable: overrides b and a on level L read "L; a=..., b=...".
  std::vector<std::string> entries;
  for (const auto& [facet, l] : overrides) entries.push_back(fmt::format("{}={}", facet, enforcement_word(l)));
  return fmt::format("{}; {}", out, fmt::join(entries, ", "));
}

}  // namespace

Result<RowSet> show_indexes(const ExecutionContext& ctx) {
  const DirGraph* g = TESSEL_TRY(graph_of(ctx));
  std::vector<std::vector<Value>> cells;
  for (introspection::IndexOverviewRow& r : introspection::index_overview_rows(*g))
    cells.push_back({Value(std::move(r.name)), Value(introspection::index_type_text(r.kind)),
                     Value(std::move(r.entity_type)), text_list(r.labels_or_types), text_list(r.properties),
                     Value(std::move(r.state)), optional_value(r.stale), optional_value(r.delta),
                     optional_value(r.unembedded)});
  return table({"name", "type", "entityType", "labelsOrTypes", "properties", "state", "stale", "delta", "unembedded"},
               std::move(cells));
}

Result<RowSet> show_constraints(const ExecutionContext& ctx) {
  const DirGraph* g = TESSEL_TRY(graph_of(ctx));
  std::vector<std::vector<Value>> cells;
  // Braced cells are evaluated left to right, so the name may already be moved out when the
  // helpers receive the whole row; they must not depend on it.
  for (introspection::ConstraintOverviewRow& r : introspection::constraint_overview_rows(*g))
    cells.push_back({Value(std::move(r.name)), Value(introspection::constraint_type_text(r)),
                     Value(introspection::constraint_entity_text(r)), text_list(r.labels_or_types),
                     text_list(r.properties), r.property_type ? Value(declared_type_word(*r.property_type)) : Value()});
  return table({"name", "type", "entityType", "labelsOrTypes", "properties", "propertyType"}, std::move(cells));
}

Result<RowSet> show_ontology(const ExecutionContext& ctx) {
  const DirGraph* g = TESSEL_TRY(graph_of(ctx));
  std::vector<std::vector<Value>> cells;
  // A graph without an ontology store yields the column names and no rows.
  if (const OntologyStore* o = g->ontology.ontology.get()) {
    std::vector<std::string> settings;
    if (o->closed_labels) settings.emplace_back("closed_labels=true");
    if (o->enforcement != EnforcementLevel::Advisory)
      settings.push_back(fmt::format("enforcement={}", enforcement_word(o->enforcement)));
    // The store row appears only when a setting departs from the default; with both set, its
    // enforcement cell reads "closed_labels=true; enforcement=" and the level word.
    if (!settings.empty())
      cells.push_back({Value("store"), Value(), Value(), Value(), Value(), Value(), Value(ValueList{}), text_map({}),
                       Value(fmt::format("{}", fmt::join(settings, "; "))), Value(), Value()});
    for (const auto& [name, c] : o->classes)
      cells.push_back({Value("class"), Value(name), optional_value(c.is_a), Value(c.abstract), Value(), Value(),
                       text_list(c.required_properties), text_map(c.property_types),
                       Value(enforcement_text(c.enforcement, c.enforcement_overrides)), Value(),
                       optional_value(c.description)});
    for (const auto& [name, r] : o->relationships) {
      // Each facet becomes one entry, so facet f exempting A and B reads "f: [A, B]"; no
      // exemptions gives null rather than empty text.
      std::vector<std::string> exempt;
      for (const auto& [facet, classes] : r.exempt)
        exempt.push_back(fmt::format("{}: [{}]", facet, fmt::join(classes, ", ")));
      cells.push_back({Value("relationship"), Value(name), Value(), Value(), optional_value(r.domain),
                       optional_value(r.range), text_list(r.required_properties), text_map(r.property_types),
                       Value(enforcement_text(r.enforcement, r.enforcement_overrides)),
                       exempt.empty() ? Value() : Value(fmt::format("{}", fmt::join(exempt, "; "))),
                       optional_value(r.description)});
    }
  }
  return table({"kind", "name", "is_a", "abstract", "domain", "range", "required_properties", "property_types",
                "enforcement", "exempt", "description"},
               std::move(cells));
}

}  // namespace tessel::cypher::exec
