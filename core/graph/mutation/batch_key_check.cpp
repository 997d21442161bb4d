/*
 * Decides row by row whether a node batch keeps the type's keys unique. The constructor gathers
 * one state per key constraint; admitting a row works out the values its node will hold, tests
 * every key's tuple, and only then records them for later rows. Rows must therefore come in the
 * order they will be applied.
 */
#include "graph/mutation/batch_key_check.h"

#include <algorithm>

#include "graph/schema/base/graph_key_reader.h"
#include "graph/storage/backend/graph_backend.h"

namespace tessel::mutation {
namespace {

bool names(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

std::optional<Value> present(const Value* v) {
  if (v == nullptr || v->is_null()) return std::nullopt;
  return *v;
}

}  // namespace

BatchKeyCheck::BatchKeyCheck(const DirGraph& g, std::string node_type, std::vector<std::string> id_names,
                             std::vector<std::string> title_names)
    : g_(g),
      reader_(key_reader_of(g)),
      type_(std::move(node_type)),
      id_names_(std::move(id_names)),
      title_names_(std::move(title_names)) {
  // An empty property list sorts ahead of the type's real keys, so the walk starts at the first of
  // them and ends at the next type.
  for (auto it = g.schema.key_indexes.lower_bound(KeyConstraintId{type_, {}});
       it != g.schema.key_indexes.end() && it->first.node_type == type_; ++it) {
    KeyState state;
    // Both pointers lead into the graph's key index map, so its entries must stay in place while
    // this object is used.
    state.key = &it->first;
    state.stored = &*it->second;
    keys_.push_back(std::move(state));
  }
}

// What the node will hold under `property` once the row is applied: a new
// node the row's value; a node written before (stored, or made by an earlier
// row) the row's value over the one it held, as the mode writes it.
std::optional<Value> BatchKeyCheck::after_value(const BatchKeyRow& row, const std::string& property) const {
  std::optional<Value> cell = present(row.cell(property));
  // The id is taken from the row whatever the mode.
  if (names(id_names_, property)) return cell;
  std::optional<Value> held;
  bool known = false;
  // What an earlier row left takes precedence over the stored node, which does not show that row
  // yet.
  if (auto w = written_.find(*row.id); w != written_.end()) {
    if (auto p = w->second.find(property); p != w->second.end()) held = p->second;
    known = true;
  } else if (row.existing) {
    held = names(title_names_, property) ? storage::backend_node_title(g_.backend, *row.existing)
                                         : reader_.node_value(*row.existing, property);
    if (held && held->is_null()) held.reset();
    known = true;
  }
  if (!known) return cell;
  if (names(title_names_, property) && !row.writes_title) return held;
  // With 1 held and 2 in the cell, Replace, Update and Sum give 2, while Preserve and Skip give 1.
  // With an empty cell, Replace gives none and the others keep 1.
  switch (row.mode) {
    case ConflictHandling::Replace: return cell;
    case ConflictHandling::Preserve: return held ? held : cell;
    case ConflictHandling::Skip: return held;
    case ConflictHandling::Update:
    case ConflictHandling::Sum: return cell ? cell : held;
  }
  return cell;
}

std::optional<ConstraintFinding> BatchKeyCheck::admit(const BatchKeyRow& row) {
  if (keys_.empty() || row.id == nullptr) return std::nullopt;
  std::map<std::string, std::optional<Value>, std::less<>> after;
  // A property shared by several keys is worked out once.
  for (const KeyState& state : keys_)
    for (const std::string& p : state.key->properties)
      if (!after.contains(p)) after.emplace(p, after_value(row, p));

  std::vector<std::optional<Tuple>> tuples;
  tuples.reserve(keys_.size());
  for (const KeyState& state : keys_) {
    Tuple tuple;
    for (const std::string& p : state.key->properties) {
      const std::optional<Value>& v = after.find(p)->second;
      if (!v) break;
      tuple.push_back(*v);
    }
    // A tuple cut short by an absent value, say one of two, takes no part in the check. The empty
    // slot keeps the tuples in step with the keys.
    if (tuple.size() != state.key->properties.size()) {
      tuples.emplace_back();
      continue;
    }
    // Another stored node, unless an earlier row moved it off this tuple.
    if (auto hit = state.stored->find(tuple); hit != state.stored->end() && hit->second != row.existing) {
      // If stored node 4 held "x" and an earlier row moved it to "y" or to no tuple, "x" is free;
      // if that row left it at "x", it still collides.
      auto moved = state.moved.find(hit->second);
      if (moved == state.moved.end() || moved->second == tuple)
        return duplicate_finding(g_.schema, KeyCandidate{type_, state.key->properties, tuple});
    }
    // Another node this call wrote.
    if (auto claim = state.claimed.find(tuple); claim != state.claimed.end() && !(claim->second == *row.id))
      return duplicate_finding(g_.schema, KeyCandidate{type_, state.key->properties, tuple});
    tuples.push_back(std::move(tuple));
  }

  // Recording starts only once every key has passed, so a refused row leaves no trace.
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    KeyState& state = keys_[i];
    auto& held = state.by_row[*row.id];
    // The node's earlier claim is released first, so a later row may take the tuple it gave up.
    if (held) {
      auto claim = state.claimed.find(*held);
      if (claim != state.claimed.end() && claim->second == *row.id) state.claimed.erase(claim);
    }
    held = tuples[i];
    if (held) state.claimed.insert_or_assign(*held, *row.id);
    if (row.existing) state.moved.insert_or_assign(*row.existing, tuples[i]);
  }
  // The map covers every key property, so it can replace the node's earlier entry whole.
  written_.insert_or_assign(*row.id, std::move(after));
  return std::nullopt;
}

}  // namespace tessel::mutation
