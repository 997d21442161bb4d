/*
 * Finds and binds names in a row's four lists. The typed readers and setters share two templates,
 * so a lookup and a replacement agree on which entry a name means. Pointers returned by the
 * readers point into the row itself, so a later append or erase on that list can leave them
 * dangling.
 */
#include "graph/languages/cypher/executor/binding_row.h"

namespace tessel::cypher::exec {

// Results hold many rows at once: a row must not outgrow four vectors.
static_assert(sizeof(BindingRow) <= 96);

namespace {

template <class List>
auto* find_entry(List& list, std::string_view name) {
  for (auto& entry : list)
    if (entry.first == name) return &entry;
  // The cast gives both returns one deduced type, const when the list is const. decltype does not
  // evaluate front(), so an empty list is fine.
  return static_cast<decltype(&list.front())>(nullptr);
}

template <class List, class T>
void set_entry(List& list, std::string name, T value) {
  // Replacing in place keeps the entry's position: binding a, b, then a again leaves a first with
  // its new value.
  if (auto* e = find_entry(list, name)) {
    e->second = std::move(value);
    return;
  }
  list.emplace_back(std::move(name), std::move(value));
}

}  // namespace

const Value* row_value(const BindingRow& row, std::string_view name) {
  auto* e = find_entry(row.values, name);
  return e ? &e->second : nullptr;
}

std::optional<std::uint32_t> row_node(const BindingRow& row, std::string_view name) {
  auto* e = find_entry(row.nodes, name);
  if (!e) return std::nullopt;
  return e->second;
}

const RelationshipBinding* row_edge(const BindingRow& row, std::string_view name) {
  auto* e = find_entry(row.relationships, name);
  return e ? &e->second : nullptr;
}

const PathBinding* row_path(const BindingRow& row, std::string_view name) {
  auto* e = find_entry(row.paths, name);
  return e ? &e->second : nullptr;
}

bool row_has_path(const BindingRow& row, std::string_view name) { return row_path(row, name); }

void row_set_value(BindingRow& row, std::string name, Value value) {
  set_entry(row.values, std::move(name), std::move(value));
}
void row_set_node(BindingRow& row, std::string name, std::uint32_t node) {
  set_entry(row.nodes, std::move(name), node);
}
void row_set_path(BindingRow& row, std::string name, PathBinding path) {
  set_entry(row.paths, std::move(name), std::move(path));
}

}  // namespace tessel::cypher::exec
