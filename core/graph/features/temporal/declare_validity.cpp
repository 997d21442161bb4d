#include "graph/features/temporal/declare_validity.h"

#include <fmt/format.h>

#include <absl/container/flat_hash_map.h>

#include "datatypes/value_text.h"
#include "graph/dir_graph/labels.h"
#include "graph/features/temporal/valid_slice.h"
#include "graph/features/temporal/validity_persistence.h"
#include "graph/schema/constraint_finding.h"
#include "graph/storage/backend/backend_iter.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/interner/interned_key.h"

namespace tessel::temporal {
namespace {

constexpr std::uint64_t kLastNanoOfDay = ~std::uint64_t{0};

std::string bound_text(const Value& v) {
  if (const std::string* s = v.as_string()) return "'" + *s + "'";
  return value_display_string(v);
}

}  // namespace

std::string unreadable_bound_text(std::string_view side, const Value& v) {
  return fmt::format("the {} bound {} ({}) is not a date, a datetime or an ISO date string", side, bound_text(v),
                     v.as_string() ? std::string_view("STRING") : supplied_type_word(v.tag()));
}

namespace {

std::string audited_node_text(const DirGraph& g, std::uint32_t n) {
  auto id = storage::backend_node_id(g.backend, n);
  return fmt::format("node '{}'", id && !id->is_null() ? value_display_string(*id) : std::string("?"));
}

std::string declared_type_name(const DirGraph& g, InternedKey key) {
  auto name = resolve_key(*g.interner, key);
  return name.ok() ? std::string(*name) : std::string();
}

}  // namespace

std::optional<std::string> check_interval_bounds(const Value& from_value, const Value& to_value,
                                                 const TemporalConfig& config) {
  std::optional<ValidInstant> from, to;
  if (!from_value.is_null()) {
    from = instant_from_value(from_value);
    if (!from) return fmt::format("property '{}': {}", config.valid_from, unreadable_bound_text("from", from_value));
  }
  if (!to_value.is_null()) {
    to = instant_from_value(to_value);
    if (!to) return fmt::format("property '{}': {}", config.valid_to, unreadable_bound_text("to", to_value));
  }
  if (!from || !to) return std::nullopt;
  const std::pair<std::int64_t, std::uint64_t> start{from->date.days, from->nanos_of_day.value_or(0)};
  const std::pair<std::int64_t, std::uint64_t> end{to->date.days, to->nanos_of_day.value_or(kLastNanoOfDay)};
  if (!(end < start)) return std::nullopt;
  const bool both_dates = !from->nanos_of_day && !to->nanos_of_day;
  if (both_dates && config.convention == Convention::Closed && config.empty_when &&
      to->date.days + 1 == from->date.days)
    return std::nullopt;
  std::string text = fmt::format(
      "the from bound {} ('{}') is after the to bound {} ('{}'), an inverted interval under convention '{}'",
      bound_text(from_value), config.valid_from, bound_text(to_value), config.valid_to,
      convention_name(config.convention));
  if (config.empty_when)
    text += "; empty_when 'to_before_from' accepts only a date to bound exactly one day before a date from bound";
  return text;
}

TemporalConfig resolve_declaration_options(const ValidityRegistry& r, const DeclarationTarget& target,
                                           const std::string& from, const std::string& to,
                                           std::optional<Convention> convention, bool to_before_from) {
  const TemporalConfig* existing = nullptr;
  if (!target.relationship) {
    if (auto it = r.node_configs.find(target.name); it != r.node_configs.end()) existing = &it->second;
  } else if (auto it = r.edge_configs.find(target.name); it != r.edge_configs.end()) {
    for (const TemporalConfig& c : it->second)
      if (c.source_type == target.source_type) {
        existing = &c;
        break;
      }
  }
  if (existing && (existing->valid_from != from || existing->valid_to != to)) existing = nullptr;
  TemporalConfig config{from, to, Convention::Closed, std::nullopt, std::nullopt};
  if (convention)
    config.convention = *convention;
  else if (existing)
    config.convention = existing->convention;
  if (to_before_from)
    config.empty_when = EmptyWhen::ToBeforeFrom;
  else if (!convention && existing)
    config.empty_when = existing->empty_when;
  return config;
}

DeclarationTarget loader_relationship_target(const ValidityRegistry& r, const std::string& type,
                                             const std::string& source_type, const std::string& from,
                                             const std::string& to) {
  auto it = r.edge_configs.find(type);
  if (it == r.edge_configs.end()) return DeclarationTarget{true, type, std::nullopt};
  bool unkeyed = false, same_bounds = false;
  for (const TemporalConfig& c : it->second) {
    if (c.source_type && *c.source_type == source_type) return DeclarationTarget{true, type, source_type};
    if (!c.source_type) {
      unkeyed = true;
      same_bounds = same_bounds || (c.valid_from == from && c.valid_to == to);
    }
  }
  if (unkeyed && same_bounds) return DeclarationTarget{true, type, std::nullopt};
  if (unkeyed) return DeclarationTarget{true, type, source_type};
  return DeclarationTarget{true, type, std::nullopt};
}

MessageOr<DeclareOutcome> declare_validity(DirGraph& g, const DeclarationTarget& target, TemporalConfig config) {
  if (config.empty_when && config.convention == Convention::HalfOpen)
    return fail_text("empty_when 'to_before_from' applies only under convention 'closed'");
  if (target.relationship) config.source_type = target.source_type;
  const ExistingDeclaration existing = check_existing_declaration(g.validity, target, config);
  if (existing.kind == ExistingDeclaration::Kind::Conflict) return fail_text(existing.message);
  if (existing.kind == ExistingDeclaration::Kind::Identical) return DeclareOutcome{false, 0, std::nullopt};

  DeclareOutcome out{true, 0, std::nullopt};
  const InternedKey from_key = name_key(config.valid_from), to_key = name_key(config.valid_to);
  if (!target.relationship) {
    // Rows of one id that follow each other: a to equal to another row's from.
    absl::flat_hash_map<std::string, std::vector<std::pair<Value, Value>>> by_id;
    auto it = storage::iter_node_indices(g.backend);
    while (auto n = it.next()) {
      if (!node_has_label(g, *n, name_key(target.name))) continue;
      const Value from = storage::node_property_by_index(g.backend, *n, from_key).value_or(Value());
      const Value to = storage::node_property_by_index(g.backend, *n, to_key).value_or(Value());
      if (auto refused = check_interval_bounds(from, to, config))
        return fail_text(fmt::format("{}, {}", audited_node_text(g, *n), *refused));
      ++out.rows;
      auto id = storage::backend_node_id(g.backend, *n);
      if (id && !id->is_null()) by_id[value_display_string(*id)].emplace_back(from, to);
    }
    std::uint64_t abutting = 0;
    for (const auto& [id, rows] : by_id)
      for (const auto& row : rows) {
        const Value& to = row.second;
        if (!to.is_null() && std::any_of(rows.begin(), rows.end(), [&](const auto& other) {
              return &other.second != &to && instant_from_value(other.first) == instant_from_value(to) &&
                     !other.first.is_null();
            }))
          ++abutting;
      }
    out.abutting = abutting;
  } else {
    auto it = storage::iter_edge_indices(g.backend);
    while (auto e = it.next()) {
      const storage::EdgeRecord* record = storage::backend_edge_record(g.backend, *e);
      if (record == nullptr || declared_type_name(g, record->connection_type) != target.name) continue;
      auto ends = storage::edge_endpoints_by_index(g.backend, *e);
      if (!ends) continue;
      if (target.source_type) {
        auto src = storage::backend_node_type(g.backend, ends->first);
        if (!src || declared_type_name(g, *src) != *target.source_type) continue;
      }
      const Value from = storage::backend_edge_property(g.backend, *e, from_key).value_or(Value());
      const Value to = storage::backend_edge_property(g.backend, *e, to_key).value_or(Value());
      if (auto refused = check_interval_bounds(from, to, config))
        return fail_text(fmt::format("{} relationship from {} to {}, {}", target.name,
                                     audited_node_text(g, ends->first), audited_node_text(g, ends->second), *refused));
      ++out.rows;
    }
  }
  journal_validity_declaration(g, target, &config, out.abutting);
  insert_validity_declaration(g.validity, target, std::move(config), out.abutting);
  return out;
}

bool undeclare_validity(DirGraph& g, const DeclarationTarget& target) {
  if (!remove_validity_declaration(g.validity, target)) return false;
  journal_validity_declaration(g, target, nullptr, std::nullopt);
  return true;
}

}  // namespace tessel::temporal
