#include "graph/features/temporal/declare_validity.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include <absl/container/flat_hash_map.h>

#include "datatypes/name_suggestion.h"
#include "datatypes/value_text.h"
#include "graph/dir_graph/labels.h"
#include "graph/dir_graph/type_id_index_entries.h"
#include "graph/features/temporal/valid_slice.h"
#include "graph/features/temporal/validity_persistence.h"
#include "graph/features/temporal/write_checks.h"
#include "graph/schema/base/constraint_finding.h"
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

namespace {

// The target as the audit's messages name it.
std::string target_text(const DeclarationTarget& target) {
  if (!target.relationship) return fmt::format("node label '{}'", target.name);
  if (target.source_type)
    return fmt::format("relationship type '{}' from source type '{}'", target.name, *target.source_type);
  return fmt::format("relationship type '{}'", target.name);
}

std::vector<std::string> sorted_source_types(const DirGraph& g, const std::string& type) {
  std::vector<std::string> out;
  if (auto it = g.connection_type_metadata->find(type); it != g.connection_type_metadata->end())
    out.assign(it->second.source_types.begin(), it->second.source_types.end());
  std::sort(out.begin(), out.end());
  return out;
}

// One audited row's bounds, as instants (none: no readable bound).
struct RowBounds {
  std::optional<ValidInstant> from, to;
};

// A to meets a from when both are date-times and equal, or, when either is
// a date, when they fall on the same day.
bool meets(const ValidInstant& to, const ValidInstant& from) {
  if (to.nanos_of_day && from.nanos_of_day) return to == from;
  return to.date.days == from.date.days;
}

// The rows whose to bound meets the from bound of at least one other row,
// by sorted arrays and binary search rather than a pairwise scan.
std::uint64_t count_abutting_rows(const std::vector<RowBounds>& rows) {
  std::vector<std::int64_t> from_days, date_from_days;
  std::vector<std::pair<std::int64_t, std::uint64_t>> timed_froms;
  for (const RowBounds& r : rows) {
    if (!r.from) continue;
    from_days.push_back(r.from->date.days);
    if (r.from->nanos_of_day)
      timed_froms.emplace_back(r.from->date.days, *r.from->nanos_of_day);
    else
      date_from_days.push_back(r.from->date.days);
  }
  std::sort(from_days.begin(), from_days.end());
  std::sort(date_from_days.begin(), date_from_days.end());
  std::sort(timed_froms.begin(), timed_froms.end());
  auto count_equal = [](const auto& sorted, const auto& key) {
    auto [lo, hi] = std::equal_range(sorted.begin(), sorted.end(), key);
    return static_cast<std::uint64_t>(hi - lo);
  };
  std::uint64_t counted = 0;
  for (const RowBounds& r : rows) {
    if (!r.to) continue;
    std::uint64_t met = 0;
    if (!r.to->nanos_of_day)
      met = count_equal(from_days, r.to->date.days);
    else
      met = count_equal(date_from_days, r.to->date.days) +
            count_equal(timed_froms, std::pair<std::int64_t, std::uint64_t>(r.to->date.days, *r.to->nanos_of_day));
    if (r.from && meets(*r.to, *r.from)) --met;
    if (met > 0) ++counted;
  }
  return counted;
}

std::optional<std::string> abutting_rows_message(const DeclarationTarget& target, std::uint64_t same,
                                                 std::uint64_t other, std::uint64_t total) {
  constexpr std::string_view advice =
      "If an end bound is its successor's start, declare the interval with convention: 'half_open'.";
  const std::string where = target_text(target);
  const char* same_row = target.relationship ? "row from the same source node" : "row with the same node id";
  const char* other_row = target.relationship ? "" : "row with a different node id";
  if (same > 0 && other > 0)
    return fmt::format(
        "{} of {} rows of {} end on the day another {} begins; under convention 'closed' both rows are valid on that "
        "day. A further {} end on the day a {} begins and may be unrelated. {}",
        same, total, where, same_row, other, other_row, advice);
  if (same > 0)
    return fmt::format(
        "{} of {} rows of {} end on the day another {} begins; under convention 'closed' both rows are valid on that "
        "day. {}",
        same, total, where, same_row, advice);
  if (other > 0)
    return fmt::format(
        "{} of {} rows of {} end on the day another {} begins; they belong to different entities and may be "
        "unrelated, but under convention 'closed' both rows are valid on that day. {}",
        other, total, where, other_row, advice);
  return std::nullopt;
}

std::optional<std::string> audit_empty_rows_message(const EmptyRowsSummary& summary, const DeclarationTarget& target) {
  if (summary.empty == 0 || !summary.first) return std::nullopt;
  const char* wording = summary.first_closed
                            ? "under convention 'closed' with empty_when 'to_before_from' (the to bound is the day "
                              "before the from bound)"
                            : "under convention 'half_open' (the from bound equals the to bound)";
  return fmt::format(
      "{} of {} rows of {} have an empty interval {} and are valid at no instant; the first is {}. They are stored "
      "and counted in db.temporal.declarations() as empty_rows.",
      summary.empty, summary.total, target_text(target), wording, *summary.first);
}

// The property names the target's type metadata records: the node types
// named like the label or met in the scan, else the relationship type.
std::vector<std::string> recorded_properties(const DirGraph& g, const DeclarationTarget& target,
                                             const std::vector<std::string>& types_seen) {
  std::vector<std::string> out;
  auto add = [&](const auto& names) {
    std::vector<std::string> sorted;
    for (const auto& [name, word] : names) sorted.push_back(name);
    std::sort(sorted.begin(), sorted.end());
    for (std::string& name : sorted)
      if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
  };
  if (target.relationship) {
    if (auto it = g.connection_type_metadata->find(target.name); it != g.connection_type_metadata->end())
      add(it->second.property_types);
    return out;
  }
  std::vector<std::string> types{target.name};
  for (const std::string& t : types_seen)
    if (t != target.name) types.push_back(t);
  for (const std::string& t : types)
    if (auto it = g.node_type_metadata->find(t); it != g.node_type_metadata->end()) add(it->second);
  return out;
}

bool is_known_bound_property(const std::vector<std::string>& known_columns, const DeclarationTarget& target,
                             const std::vector<std::string>& recorded, const std::string& name) {
  if (std::find(known_columns.begin(), known_columns.end(), name) != known_columns.end()) return true;
  if (!target.relationship && (name == "id" || name == "title")) return true;
  return std::find(recorded.begin(), recorded.end(), name) != recorded.end();
}

}  // namespace

Value stored_property_by_name(const DirGraph& g, std::uint32_t node, std::string_view name) {
  return NodeBoundReader(name).read(g, node);
}

std::optional<std::string> check_declaration_target(const DirGraph& g, const DeclarationTarget& target) {
  if (!target.relationship) {
    if (g.type_index.has_node_type(target.name) || g.node_type_metadata->contains(target.name)) return std::nullopt;
    auto it = storage::iter_node_indices(g.backend);
    while (auto n = it.next())
      if (node_has_label(g, *n, name_key(target.name))) return std::nullopt;
    return fmt::format("there is no node label '{}' in the graph", target.name);
  }
  if (!indexes::has_connection_type(g, target.name) && !g.connection_type_metadata->contains(target.name))
    return fmt::format("there is no relationship type '{}' in the graph", target.name);
  if (!target.source_type) return std::nullopt;
  const std::vector<std::string> sources = sorted_source_types(g, target.name);
  if (std::find(sources.begin(), sources.end(), *target.source_type) != sources.end()) return std::nullopt;
  return fmt::format("relationship type '{}' has no relationships from source type '{}' (its source types: {})",
                     target.name, *target.source_type, fmt::join(sources, ", "));
}

MessageOr<DeclareOutcome> declare_validity(DirGraph& g, const DeclarationTarget& target, TemporalConfig config,
                                           const DeclareOptions& options) {
  // The records it reads from a disk graph's maps live until it returns.
  const storage::ArenaGuard reading = storage::begin_arena_guard(g.backend);
  const std::vector<std::string>& known_columns = options.known_columns;
  if (config.empty_when && config.convention == Convention::HalfOpen)
    return fail_text(std::string(kHalfOpenEmptyWhenRefusal));
  if (target.relationship) config.source_type = target.source_type;
  std::optional<std::string> unknown = check_declaration_target(g, target);
  if (unknown && !options.from_loaded_columns) return fail_text(std::move(*unknown));
  const ExistingDeclaration existing = check_existing_declaration(g.validity, target, config);
  if (existing.kind == ExistingDeclaration::Kind::Conflict) return fail_text(existing.message);
  if (existing.kind == ExistingDeclaration::Kind::Identical) return DeclareOutcome{false, 0, std::nullopt, {}};
  if (unknown) {
    // A loader's columns into a target with no rows yet: nothing to audit.
    journal_validity_declaration(g, target, &config, std::nullopt);
    insert_validity_declaration(g.validity, target, std::move(config), std::nullopt);
    return DeclareOutcome{false, 0, std::nullopt, {}};
  }

  DeclareOutcome out{true, 0, std::nullopt, {}};
  const InternedKey from_key = name_key(config.valid_from), to_key = name_key(config.valid_to);
  const NodeBoundReader from_bound(config.valid_from), to_bound(config.valid_to);
  bool carried_from = false, carried_to = false;
  EmptyRowsSummary empty;
  std::vector<std::string> types_seen;
  std::uint64_t same = 0, other = 0;
  // Judges one row; its bounds join the abutting count of its group.
  auto audit_row = [&](const Value& from, const Value& to, const std::string& text,
                       std::vector<RowBounds>& group) -> std::optional<std::string> {
    carried_from = carried_from || !from.is_null();
    carried_to = carried_to || !to.is_null();
    if (auto refused = check_interval_bounds(from, to, config)) return fmt::format("{}, {}", text, *refused);
    ++out.rows;
    ++empty.total;
    if (interval_is_empty(from, to, config)) {
      ++empty.empty;
      if (!empty.first) {
        empty.first = text;
        empty.first_closed = config.convention == Convention::Closed;
      }
    }
    group.push_back(RowBounds{from.is_null() ? std::nullopt : instant_from_value(from),
                              to.is_null() ? std::nullopt : instant_from_value(to)});
    return std::nullopt;
  };
  if (!target.relationship) {
    // Rows of one id that follow each other: a to meeting another row's from.
    absl::flat_hash_map<std::string, std::vector<RowBounds>> by_id;
    std::vector<RowBounds> all, no_id;
    auto it = storage::iter_node_indices(g.backend);
    while (auto n = it.next()) {
      if (!node_has_label(g, *n, name_key(target.name))) continue;
      if (auto type = storage::backend_node_type(g.backend, *n)) {
        std::string name = declared_type_name(g, *type);
        if (std::find(types_seen.begin(), types_seen.end(), name) == types_seen.end())
          types_seen.push_back(std::move(name));
      }
      const Value from = from_bound.read(g, *n);
      const Value to = to_bound.read(g, *n);
      auto id = storage::backend_node_id(g.backend, *n);
      std::vector<RowBounds>& group = id && !id->is_null() ? by_id[value_display_string(*id)] : no_id;
      if (auto refused = audit_row(from, to, audited_node_text(g, *n), group)) return fail_text(*refused);
      all.push_back(group.back());
    }
    for (const auto& [id, rows] : by_id)
      if (rows.size() > 1) same += count_abutting_rows(rows);
    const std::uint64_t total = count_abutting_rows(all);
    other = total - std::min(total, same);
    out.abutting = same;
  } else {
    // Rows from one source node that follow each other.
    absl::flat_hash_map<std::uint32_t, std::vector<RowBounds>> by_source;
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
      const std::string text = fmt::format("{} relationship from {} to {}", target.name,
                                           audited_node_text(g, ends->first), audited_node_text(g, ends->second));
      if (auto refused = audit_row(from, to, text, by_source[ends->first])) return fail_text(*refused);
    }
    for (const auto& [source, rows] : by_source)
      if (rows.size() > 1) same += count_abutting_rows(rows);
    out.abutting = same;
  }
  // A from property no row carries must at least be one the target knows.
  const std::vector<std::string> recorded = recorded_properties(g, target, types_seen);
  if (!carried_from && !is_known_bound_property(known_columns, target, recorded, config.valid_from))
    return fail_text(fmt::format("property '{}' does not exist on {}", config.valid_from, target_text(target)));
  std::optional<std::string> open_ended;
  if (!carried_to && std::find(known_columns.begin(), known_columns.end(), config.valid_to) == known_columns.end()) {
    std::string suggestion;
    if (!is_known_bound_property(known_columns, target, recorded, config.valid_to)) {
      std::vector<std::string_view> candidates;
      for (const std::string& name : recorded)
        if (name != config.valid_from) candidates.push_back(name);
      suggestion = name_suggestion(config.valid_to, candidates);
    }
    if (!suggestion.empty())
      return fail_text(
          fmt::format("property '{}' does not exist on {}.{}", config.valid_to, target_text(target), suggestion));
    open_ended = fmt::format("no row of {} carries '{}'; every row is open-ended until one is written",
                             target_text(target), config.valid_to);
  }
  if (config.convention == Convention::Closed)
    if (auto text = abutting_rows_message(target, same, other, out.rows)) out.warnings.push_back(std::move(*text));
  if (auto text = audit_empty_rows_message(empty, target)) out.warnings.push_back(std::move(*text));
  if (open_ended) out.warnings.push_back(std::move(*open_ended));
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
