/*
 * Adds, removes, looks up and lists declarations of which two properties bound an element's
 * validity, as free functions over a ValidityRegistry the caller owns. A node label holds at most
 * one config, while a relationship type holds a list whose entries are keyed by source type or
 * unkeyed. Insertion refuses nothing, so a caller that must not redeclare a target runs
 * check_existing_declaration first. The abutting counts sit in a separate map keyed by the full
 * target, and both insert and remove update it along with the configs. Some lookups return
 * pointers or spans into the registry, which a later change to it can invalidate.
 */
#include "graph/dir_graph/validity_registry.h"

#include <fmt/format.h>

#include <algorithm>

namespace tessel::temporal {
namespace {

// Compares two optionals, so an unkeyed target matches unkeyed configs alone; it is not a wildcard
// over the keyed ones.
bool matches_target(const TemporalConfig& c, const DeclarationTarget& target) {
  return c.source_type == target.source_type;
}

// Leaves source_type out because the configs compared were already matched by target, so a
// candidate whose own source_type is unset can still count as identical.
bool same_bounds(const TemporalConfig& a, const TemporalConfig& b) {
  return a.valid_from == b.valid_from && a.valid_to == b.valid_to && a.convention == b.convention &&
         a.empty_when == b.empty_when;
}

}  // namespace

std::string_view convention_name(Convention c) { return c == Convention::HalfOpen ? "half_open" : "closed"; }

std::string describe_target(const DeclarationTarget& target) {
  if (!target.relationship) return fmt::format("node label '{}'", target.name);
  if (target.source_type)
    return fmt::format("relationship type '{}' from source type '{}'", target.name, *target.source_type);
  return fmt::format("relationship type '{}'", target.name);
}

std::string ambiguous_declarations_message(std::string_view type, std::string_view context) {
  // The doubled braces are fmt's escape for literal ones.
  return fmt::format(
      "relationship type '{0}' holds several declarations with no source type, so which one applies depends on "
      "declaration order; remove them with CALL db.temporal.undeclare({{relationship: '{0}'}}) and declare one per "
      "source type with CALL db.temporal.declare({{relationship: '{0}', source_type: ..., ...}}) before querying it "
      "under {1}",
      type, context);
}

ExistingDeclaration check_existing_declaration(const ValidityRegistry& r, const DeclarationTarget& target,
                                               const TemporalConfig& candidate) {
  std::vector<const TemporalConfig*> found;
  if (!target.relationship) {
    if (auto it = r.node_configs.find(target.name); it != r.node_configs.end()) found.push_back(&it->second);
  } else if (auto it = r.edge_configs.find(target.name); it != r.edge_configs.end()) {
    for (const TemporalConfig& c : it->second)
      if (matches_target(c, target)) found.push_back(&c);
  }
  if (found.empty()) return {};
  // One equal match is enough, even when other unkeyed entries differ. With unkeyed (a, b) and (c,
  // d), the candidate (c, d) is Identical, while (a, d) is a Conflict whose message quotes the
  // first entry, (a, b).
  for (const TemporalConfig* c : found)
    if (same_bounds(*c, candidate)) return {ExistingDeclaration::Kind::Identical, {}};
  const TemporalConfig& first = *found.front();
  return {ExistingDeclaration::Kind::Conflict,
          fmt::format("{} is already declared with from '{}', to '{}', convention '{}'{}. Undeclare it first to "
                      "change it.",
                      describe_target(target), first.valid_from, first.valid_to, convention_name(first.convention),
                      first.empty_when ? ", empty_when 'to_before_from'" : "")};
}

// A node declaration replaces the label's earlier one, but a relationship declaration is appended
// even when its target is already present, so repeating a call leaves two entries.
void insert_validity_declaration(ValidityRegistry& r, const DeclarationTarget& target, TemporalConfig config,
                                 std::optional<std::uint64_t> abutting) {
  if (!target.relationship) {
    r.node_configs[target.name] = std::move(config);
  } else {
    // The target decides the key, whatever the config carried, so that matches_target finds this
    // entry again for the same target.
    config.source_type = target.source_type;
    r.edge_configs[target.name].push_back(std::move(config));
  }
  // With no count given, an earlier one is erased; otherwise the listing would show a number that
  // belonged to the target's former bounds.
  if (abutting)
    r.abutting_counts[target] = *abutting;
  else
    r.abutting_counts.erase(target);
}

bool remove_validity_declaration(ValidityRegistry& r, const DeclarationTarget& target) {
  // Done ahead of the early returns, so the count goes even when no config is found.
  r.abutting_counts.erase(target);
  if (!target.relationship) return r.node_configs.erase(target.name) > 0;
  auto it = r.edge_configs.find(target.name);
  if (it == r.edge_configs.end()) return false;
  auto& list = it->second;
  const auto before = list.size();
  // An unkeyed undeclare removes every unkeyed declaration of an older,
  // ambiguous type at once.
  std::erase_if(list, [&](const TemporalConfig& c) { return matches_target(c, target); });
  // Worked out before the erase below, which destroys the vector that list refers to.
  const bool removed = list.size() != before;
  // ValidityRegistry::empty() asks just whether the map has entries, so a leftover empty list
  // would make an empty registry look populated.
  if (list.empty()) r.edge_configs.erase(it);
  return removed;
}

std::vector<DeclarationRow> list_validity_declarations(const ValidityRegistry& r) {
  std::vector<DeclarationRow> rows;
  auto abutting = [&](const DeclarationTarget& t) -> std::optional<std::uint64_t> {
    auto it = r.abutting_counts.find(t);
    return it == r.abutting_counts.end() ? std::nullopt : std::optional(it->second);
  };
  for (const auto& [label, config] : r.node_configs) {
    DeclarationTarget t{false, label, std::nullopt};
    rows.push_back(DeclarationRow{abutting(t), config, t, false});
  }
  for (const auto& [type, list] : r.edge_configs) {
    // Ambiguity is a matter of the whole type: one unkeyed entry beside keyed ones is a plain
    // fallback, and from two on each unkeyed row is marked.
    const auto unkeyed = std::count_if(list.begin(), list.end(), [](const auto& c) { return !c.source_type; });
    std::vector<DeclarationRow> keyed, plain;
    for (const TemporalConfig& c : list) {
      // Unkeyed entries of one type share this target, and so show the same abutting count.
      DeclarationTarget t{true, type, c.source_type};
      DeclarationRow row{abutting(t), c, t, !c.source_type && unkeyed >= 2};
      (c.source_type ? keyed : plain).push_back(std::move(row));
    }
    // The maps already give name order, so just the source types need sorting; unkeyed rows stay
    // in registration order.
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return *a.target.source_type < *b.target.source_type; });
    for (auto* part : {&keyed, &plain})
      for (DeclarationRow& row : *part) rows.push_back(std::move(row));
  }
  return rows;
}

const TemporalConfig* governing_edge_config(const ValidityRegistry& r, const std::string& type,
                                            std::string_view source_type) {
  auto it = r.edge_configs.find(type);
  if (it == r.edge_configs.end()) return nullptr;
  const TemporalConfig* unkeyed = nullptr;
  // A keyed match wins wherever it stands. For the list [unkeyed, P], source type P gets the
  // second entry and Q falls back to the first.
  for (const TemporalConfig& c : it->second) {
    if (c.source_type && *c.source_type == source_type) return &c;
    // Keeps the earliest unkeyed entry, which is why several of them make the result depend on
    // declaration order.
    if (!c.source_type && !unkeyed) unkeyed = &c;
  }
  return unkeyed;
}

bool is_bound_property(const ValidityRegistry& r, const std::string& label, std::string_view property) {
  auto it = r.node_configs.find(label);
  return it != r.node_configs.end() && (it->second.valid_from == property || it->second.valid_to == property);
}

// The span views the registry's own vector, so inserting or removing a declaration of this type
// can leave it dangling.
std::span<const TemporalConfig> find_validity_declarations(const ValidityRegistry& r, const std::string& type) {
  auto it = r.edge_configs.find(type);
  if (it == r.edge_configs.end()) return {};
  return it->second;
}

std::vector<std::string> keyed_source_types(const ValidityRegistry& r, const std::string& type) {
  std::vector<std::string> out;
  for (const TemporalConfig& c : find_validity_declarations(r, type))
    if (c.source_type) out.push_back(*c.source_type);
  return out;
}

std::vector<BoundSlots> declaration_bound_slots(std::span<const TemporalConfig> configs,
                                                const std::unordered_map<std::string, std::uint64_t>& slots) {
  std::vector<BoundSlots> out;
  auto slot = [&](const std::string& name) -> std::optional<std::uint64_t> {
    auto it = slots.find(name);
    return it == slots.end() ? std::nullopt : std::optional<std::uint64_t>(it->second);
  };
  for (const TemporalConfig& c : configs) {
    // Points into the caller's configs, which must outlive the result.
    BoundSlots found{slot(c.valid_from), &c, slot(c.valid_to)};
    // One bound is enough: with slots {a: 0}, a config (a, b) yields from 0 and no to slot.
    if (found.from || found.to) out.push_back(found);
  }
  return out;
}

}  // namespace tessel::temporal
