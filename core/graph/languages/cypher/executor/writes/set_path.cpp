/*
 * Computes a property's new value in memory and leaves storing it to the caller. evaluate_set_path
 * first turns the parsed segments into plain keys and integers; set_at_path then descends through
 * the current value one step per call. Each level works on its own copy, so the caller's value
 * stays unchanged and an error at any depth yields no partial result.
 */
#include "graph/languages/cypher/executor/writes/set_path.h"

#include <fmt/format.h>

#include "datatypes/prop_map.h"
#include "graph/languages/cypher/executor/expression/evaluate.h"

namespace tessel::cypher::exec {
namespace {

// Recurses until the steps run out, then rebuilds outwards. For {a: [1, 2]} with steps "a", 1 and
// value 9, the list becomes [1, 9] and the map {a: [1, 9]}. `where` grows along the way to p.a[1]
// for error texts.
Result<Value> set_from(const Value& current, std::string where, const std::vector<SetPathStep>& steps, std::size_t at,
                       Value value) {
  if (at == steps.size()) return value;
  if (const auto* key = std::get_if<std::string>(&steps[at])) {
    PropEntries entries;
    if (const PropMap* map = current.as_map())
      entries = map->entries;
    else if (!current.is_null())
      return GraphError::execution(
          fmt::format("{}: expected a map for '.{}', found {}", where, *key, builtin_value_type_name(current)));
    // The search relies on entries sorted by key, and inserting a new key at the position found
    // keeps them sorted.
    auto it = std::lower_bound(entries.begin(), entries.end(), *key,
                               [](const auto& e, const std::string& k) { return e.first < k; });
    const bool found = it != entries.end() && it->first == *key;
    Value child = found ? it->second : Value::null();
    Value updated = TESSEL_TRY(set_from(child, where + "." + *key, steps, at + 1, std::move(value)));
    if (found)
      it->second = std::move(updated);
    else
      entries.insert(it, {*key, std::move(updated)});
    return Value(prop_map_from_entries(std::move(entries)));
  }
  const std::int64_t index = std::get<std::int64_t>(steps[at]);
  const ValueList* list = current.as_list();
  if (list == nullptr)
    return GraphError::execution(
        fmt::format("{}: expected a list to index into, found {}", where, builtin_value_type_name(current)));
  const auto n = static_cast<std::int64_t>(list->size());
  // With 3 entries, -1 becomes 2, while -4 becomes -1 and is refused, as is 3.
  const std::int64_t pos = index < 0 ? n + index : index;
  if (pos < 0 || pos >= n)
    return GraphError::execution(fmt::format("{}[{}]: index out of bounds (list has {} entries)", where, index, n));
  ValueList copy = *list;
  copy[static_cast<std::size_t>(pos)] = TESSEL_TRY(set_from(
      copy[static_cast<std::size_t>(pos)], fmt::format("{}[{}]", where, index), steps, at + 1, std::move(value)));
  return Value(std::move(copy));
}

}  // namespace

Result<std::vector<SetPathStep>> evaluate_set_path(const ExecutionContext& ctx, const BindingRow& row,
                                                   const std::vector<PathSegment>& path) {
  std::vector<SetPathStep> out;
  for (const PathSegment& seg : path) {
    if (const auto* f = std::get_if<PathSegment::Field>(&seg.data)) {
      out.emplace_back(f->name);
      continue;
    }
    // Field names need no evaluation; only index segments are computed against the row.
    Value v = TESSEL_TRY(evaluate_expression(ctx, std::get<PathSegment::Index>(seg.data).index, row));
    const std::int64_t* i = v.as_int();
    if (i == nullptr)
      return GraphError::execution(
          fmt::format("SET path index must be an integer, got {}", builtin_value_type_name(v)));
    out.emplace_back(*i);
  }
  return out;
}

Result<Value> set_at_path(const Value& current, std::string_view property, const std::vector<SetPathStep>& steps,
                          Value value) {
  return set_from(current, std::string(property), steps, 0, std::move(value));
}

}  // namespace tessel::cypher::exec
