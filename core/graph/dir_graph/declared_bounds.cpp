/*
 * Matches property names against the validity declarations held in the graph. The node question
 * narrows step by step and reads the node's labels last, while the relationship question returns
 * interned keys for the caller to compare.
 */
#include "graph/dir_graph/declared_bounds.h"

#include <algorithm>
#include <span>

#include "graph/dir_graph/labels.h"
#include "graph/dir_graph/validity_registry.h"
#include "graph/storage/interner/string_interner.h"

namespace tessel::temporal {

bool is_declared_bound_of_node(const DirGraph& g, std::uint32_t node, std::string_view property) {
  const auto& configs = g.validity.node_configs;
  if (configs.empty()) return false;
  const bool named = std::any_of(configs.begin(), configs.end(), [&](const auto& entry) {
    return entry.second.valid_from == property || entry.second.valid_to == property;
  });
  if (!named) return false;
  auto labels = node_labels(g, node);
  // A failed label read, like a label key that does not resolve below, counts as no match and is
  // not reported.
  if (!labels.ok()) return false;
  for (InternedKey label : *labels) {
    auto name = resolve_key(*g.interner, label);
    if (name.ok() && is_bound_property(g.validity, std::string(*name), property)) return true;
  }
  return false;
}

std::optional<std::pair<std::vector<InternedKey>, std::vector<InternedKey>>> relationship_bound_keys(
    const DirGraph& g, const std::string& type, std::optional<std::string_view> source_type) {
  const std::span<const TemporalConfig> declared = find_validity_declarations(g.validity, type);
  // The first declaration keyed to this source type wins outright, so unkeyed ones are not mixed
  // in.
  if (source_type)
    for (const TemporalConfig& c : declared)
      if (c.source_type && *c.source_type == *source_type) {
        std::vector<InternedKey> both = {name_key(c.valid_from)};
        if (c.valid_to != c.valid_from) both.push_back(name_key(c.valid_to));
        return std::make_pair(std::vector<InternedKey>{name_key(c.valid_from)}, std::move(both));
      }
  std::vector<InternedKey> froms, both;
  auto add = [](std::vector<InternedKey>& list, InternedKey key) {
    if (std::find(list.begin(), list.end(), key) == list.end()) list.push_back(key);
  };
  // Separates "no declaration applies" from a result: if each one is keyed to some other source
  // type, the answer is nullopt.
  bool contributed = false;
  for (const TemporalConfig& c : declared) {
    if (c.source_type) continue;
    contributed = true;
    // Unkeyed declarations f to t and f to u give froms {f} and both {f, t, u}.
    add(froms, name_key(c.valid_from));
    add(both, name_key(c.valid_from));
    add(both, name_key(c.valid_to));
  }
  if (!contributed) return std::nullopt;
  return std::make_pair(std::move(froms), std::move(both));
}

}  // namespace tessel::temporal
