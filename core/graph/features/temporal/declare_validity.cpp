/*
 * Declares which two properties bound the valid time of a node label or relationship type, after
 * checking the rows already stored. A declaration made for a load first has its target and options
 * resolved against the registry; if the target is not in the graph yet it is registered directly,
 * otherwise it goes through audit_validity_declaration like a direct one. The audit reads the
 * matching rows, stops at the first unusable interval, gathers diagnostics and registers as its
 * last step, so a refusal leaves the registry unchanged. Registering and undeclaring change both
 * the registry in g.validity and the journal, which must stay in agreement.
 */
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
#include "graph/features/temporal/valid_time_cache.h"
#include "graph/features/temporal/validity_persistence.h"
#include "graph/features/temporal/write_checks.h"
#include "graph/schema/base/constraint_finding.h"
#include "graph/storage/backend/backend_iter.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/interner/interned_key.h"

namespace tessel::temporal {
namespace {

// A key that does not resolve gives the empty string, which lets callers compare names without
// handling an error.
std::string declared_type_name(const DirGraph& g, InternedKey key) {
  auto name = resolve_key(*g.interner, key);
  return name.ok() ? std::string(*name) : std::string();
}

}  // namespace

// Options the caller leaves out are taken from an existing declaration, but only from one with the
// same two bounds and, for a relationship, the same source type. Without such a declaration the
// convention is Closed and no empty_when is set.
TemporalConfig resolve_declaration_options(const ValidityRegistry& r, const DeclarationTarget& target,
                                           const std::string& from, const std::string& to,
                                           std::optional<Convention> convention, bool to_before_from) {
  const TemporalConfig* existing = nullptr;
  if (!target.relationship) {
    if (auto it = r.node_configs.find(target.name); it != r.node_configs.end()) existing = &it->second;
    // A label has one declaration, so different bounds mean there is nothing to inherit; a
    // relationship type can have several, which the branch below searches.
    if (existing && (existing->valid_from != from || existing->valid_to != to)) existing = nullptr;
  } else if (auto it = r.edge_configs.find(target.name); it != r.edge_configs.end()) {
    for (const TemporalConfig& c : it->second)
      if (c.source_type == target.source_type && c.valid_from == from && c.valid_to == to) {
        existing = &c;
        break;
      }
  }
  TemporalConfig config{from, to, Convention::Closed, target.relationship ? target.source_type : std::nullopt,
                        std::nullopt};
  if (convention)
    config.convention = *convention;
  else if (existing)
    config.convention = existing->convention;
  // An explicit convention also stops empty_when from being inherited. If the stored declaration
  // is Closed with ToBeforeFrom and the caller asks for HalfOpen, the result is HalfOpen without
  // empty_when, not the pair that the audit refuses.
  if (to_before_from)
    config.empty_when = EmptyWhen::ToBeforeFrom;
  else if (!convention && existing)
    config.empty_when = existing->empty_when;
  return config;
}

namespace {

// A to meets a from when both are date-times and equal, or, when either is
// a date, when they fall on the same day.
bool meets(const ValidInstant& to, const ValidInstant& from) {
  // A to of 2020-01-01 meets a from of 2020-01-01 08:00, since one side has no time. A to at 08:00
  // does not meet a from at 09:00 on that day, since both have one.
  if (to.nanos_of_day && from.nanos_of_day) return to == from;
  return to.date.days == from.date.days;
}

// The property names the target's type metadata records: the node types
// named like the label or met in the scan, else the relationship type.
std::vector<std::string> recorded_properties(const DirGraph& g, const DeclarationTarget& target,
                                             const std::vector<std::string>& types_seen) {
  std::vector<std::string> out;
  auto add = [&](const auto& names) {
    // Sorting within each type makes the order independent of how the metadata map iterates. The
    // label's own type comes first, and a name already listed by an earlier type is not repeated.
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

// A name is known if the caller's columns or the recorded metadata have it. For nodes, id and
// title also count, whether or not the metadata lists them.
bool is_known_bound_property(const std::vector<std::string>& known_columns, const DeclarationTarget& target,
                             const std::vector<std::string>& recorded, const std::string& name) {
  if (std::find(known_columns.begin(), known_columns.end(), name) != known_columns.end()) return true;
  if (!target.relationship && (name == "id" || name == "title")) return true;
  return std::find(recorded.begin(), recorded.end(), name) != recorded.end();
}

// The abutting count of a disk graph's label is skipped above this many
// nodes, so that its rows' bounds are not all held at once.
constexpr std::size_t kDiskAbuttingNodeLimit = 250'000;

// The node at the other end of the node's first outgoing relationship of the
// type, when it has one.
std::optional<std::uint32_t> parent_node(const DirGraph& g, std::uint32_t node, InternedKey type) {
  // Only the first match is returned, so a node with several parents is grouped under one of them.
  // An edge without a record is skipped.
  auto it = storage::backend_edges_directed_typed(g.backend, node, storage::Direction::Outgoing, true, type);
  while (auto edge = it.next())
    if (edge->record != nullptr && edge->record->connection_type == type)
      return static_cast<std::uint32_t>(edge->target);
  return std::nullopt;
}

// The target of a relationship load: the keyed (type, source) declaration
// when it exists; else, when the type has unkeyed declarations, the unkeyed
// type if one of them has these bounds, otherwise a keyed one for the
// source; else the unkeyed type.
DeclarationTarget loader_target(const ValidityRegistry& r, const DeclarationTarget& target, const std::string& from,
                                const std::string& to) {
  // Suppose a type has one unkeyed declaration on (start, stop). A load from source Cat with
  // (start, stop) goes to the unkeyed target, while one with (begin, end) gets a declaration keyed
  // to Cat, leaving the unkeyed one alone.
  if (!target.relationship || !target.source_type) return target;
  const std::string& source_type = *target.source_type;
  auto it = r.edge_configs.find(target.name);
  if (it == r.edge_configs.end()) return DeclarationTarget{true, target.name, std::nullopt};
  bool unkeyed = false, same_bounds = false;
  for (const TemporalConfig& c : it->second) {
    // A keyed match wins wherever it stands in the list, even after an unkeyed declaration with
    // the same bounds has been seen.
    if (c.source_type && *c.source_type == source_type) return target;
    if (!c.source_type) {
      unkeyed = true;
      same_bounds = same_bounds || (c.valid_from == from && c.valid_to == to);
    }
  }
  if (unkeyed && !same_bounds) return target;
  return DeclarationTarget{true, target.name, std::nullopt};
}

}  // namespace

// Reads the type metadata instead of scanning relationships, so a type without metadata gives an
// empty list. The sorting keeps refusal texts that list the sources stable.
std::vector<std::string> source_types_of_relationship(const DirGraph& g, const std::string& type) {
  std::vector<std::string> out;
  if (auto it = g.connection_type_metadata->find(type); it != g.connection_type_metadata->end())
    out.assign(it->second.source_types.begin(), it->second.source_types.end());
  std::sort(out.begin(), out.end());
  return out;
}

// Counts rows, not pairs: a row whose to meets the from of several others adds one. For
// [2019-01-01, 2020-01-01] and [2020-01-01, 2021-01-01] the answer is 1, because only the first
// ends where another begins. Sorted lists of the from bounds and binary search avoid comparing
// every row with every other.
std::uint64_t count_abutting_rows(const std::vector<IntervalBounds>& rows) {
  std::vector<std::int64_t> from_days, date_from_days;
  std::vector<std::pair<std::int64_t, std::uint64_t>> timed_froms;
  for (const IntervalBounds& r : rows) {
    // A row without a from cannot be met by others, but its to is still looked up in the second
    // loop.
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
  for (const IntervalBounds& r : rows) {
    if (!r.to) continue;
    std::uint64_t met = 0;
    // The lookups mirror meets(): a date-only to matches any from on its day, timed or not, while
    // a timed to matches date-only froms on its day plus froms at exactly its instant.
    if (!r.to->nanos_of_day)
      met = count_equal(from_days, r.to->date.days);
    else
      met = count_equal(date_from_days, r.to->date.days) +
            count_equal(timed_froms, std::pair<std::int64_t, std::uint64_t>(r.to->date.days, *r.to->nanos_of_day));
    // The lists contain the row's own from. A row from 2020-01-01 to 2020-01-01 finds itself, so
    // met goes from 1 to 0 and it is not counted. The condition is the same one the lookup used,
    // so met is at least 1 here and cannot wrap.
    if (r.from && meets(*r.to, *r.from)) --met;
    if (met > 0) ++counted;
  }
  return counted;
}

// Chooses the text by which counts are above zero and returns nothing when both are zero. Rows of
// the same entity are reported as a likely overlap, rows of different entities only as possibly
// unrelated.
std::optional<std::string> abutting_rows_message(const DeclarationTarget& target, bool by_parent, std::uint64_t same,
                                                 std::uint64_t other, std::uint64_t total) {
  constexpr std::string_view advice =
      "If an end bound is its successor's start, declare the interval with convention: 'half_open'.";
  const std::string where = describe_target(target);
  const char* same_row = target.relationship ? "row from the same source node"
                         : by_parent         ? "row of the same parent node"
                                             : "row with the same node id";
  // The empty text for relationships goes unused in the audit, which leaves the other count at 0
  // for them.
  const char* other_row = target.relationship ? ""
                          : by_parent         ? "row of a different parent node"
                                              : "row with a different node id";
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

std::string missing_bound_property_message(std::string_view property, const DeclarationTarget& target,
                                           std::string_view suggestion) {
  std::string text = fmt::format("property '{}' does not exist on {}", property, describe_target(target));
  // The suggestion follows the full stop directly, so it has to bring its own leading space.
  if (!suggestion.empty()) text += fmt::format(".{}", suggestion);
  return text;
}

// Changes to a graph's declarations should go through this overload, not the registry one it
// calls, so that guard plans are invalidated along with the change.
void insert_validity_declaration(DirGraph& g, const DeclarationTarget& target, TemporalConfig config,
                                 std::optional<std::uint64_t> abutting) {
  insert_validity_declaration(g.validity, target, std::move(config), abutting);
  invalidate_guard_plans(g);
}

// Guard plans are invalidated even when no declaration is found; the result says whether one was
// removed.
bool remove_validity_declaration(DirGraph& g, const DeclarationTarget& target) {
  invalidate_guard_plans(g);
  return remove_validity_declaration(g.validity, target);
}

void register_audited_declaration(DirGraph& g, const DeclarationTarget& target, TemporalConfig config, bool counted,
                                  std::uint64_t same) {
  // An absent count means the rows were not counted, which is different from a count of 0.
  const std::optional<std::uint64_t> abutting = counted ? std::optional<std::uint64_t>(same) : std::nullopt;
  // The journal reads config through a pointer, so it must run before the next line moves config
  // away.
  journal_validity_declaration(g, target, &config, abutting);
  insert_validity_declaration(g, target, std::move(config), abutting);
}

// An empty answer means the target exists; otherwise the text says what is missing.
// declare_validity_from_columns uses the same answer to tell a first load from a later one.
std::optional<std::string> check_declaration_target(const DirGraph& g, const DeclarationTarget& target) {
  if (!target.relationship) {
    if (g.type_index.has_node_type(target.name) || g.node_type_metadata->contains(target.name)) return std::nullopt;
    // The type index and metadata know only node types. A name used solely as a secondary label is
    // found by this scan, which visits every node when there is no match and so runs last.
    auto it = storage::iter_node_indices(g.backend);
    while (auto n = it.next())
      if (node_has_label(g, *n, name_key(target.name))) return std::nullopt;
    return fmt::format("there is no node label '{}' in the graph", target.name);
  }
  if (!indexes::has_connection_type(g, target.name) && !g.connection_type_metadata->contains(target.name))
    return fmt::format("there is no relationship type '{}' in the graph", target.name);
  if (!target.source_type) return std::nullopt;
  // Reached only for a keyed target: the type exists, but it must also have the given source type
  // in its metadata.
  const std::vector<std::string> sources = source_types_of_relationship(g, target.name);
  if (std::find(sources.begin(), sources.end(), *target.source_type) != sources.end()) return std::nullopt;
  return fmt::format("relationship type '{}' has no relationships from source type '{}' (its source types: {})",
                     target.name, *target.source_type, fmt::join(sources, ", "));
}

// Cheap refusals come first, then the scan of the rows, then the checks on the property names, and
// registration last. An identical declaration is answered before the scan with a default outcome,
// so repeating one costs no pass over the graph.
MessageOr<DeclareOutcome> audit_validity_declaration(DirGraph& g, const DeclarationTarget& target,
                                                     TemporalConfig config,
                                                     const std::vector<std::string>& known_columns,
                                                     const DeclareOptions& options) {
  // The records it reads from a disk graph's maps live until it returns.
  const storage::ArenaGuard reading = storage::begin_arena_guard(g.backend);
  if (config.empty_when && config.convention == Convention::HalfOpen)
    return fail_text(std::string(kHalfOpenEmptyWhenRefusal));
  // The target decides the source type. It is copied before the comparison with existing
  // declarations, which takes both target and config.
  if (target.relationship) config.source_type = target.source_type;
  if (std::optional<std::string> unknown = check_declaration_target(g, target)) return fail_text(std::move(*unknown));
  const ExistingDeclaration existing = check_existing_declaration(g.validity, target, config);
  if (existing.kind == ExistingDeclaration::Kind::Conflict) return fail_text(existing.message);
  if (existing.kind == ExistingDeclaration::Kind::Identical) return DeclareOutcome{};

  DeclareOutcome out;
  out.changed = true;
  const InternedKey from_key = name_key(config.valid_from), to_key = name_key(config.valid_to);
  const NodeBoundReader from_bound(config.valid_from), to_bound(config.valid_to);
  bool carried_from = false, carried_to = false;
  EmptyRowsSummary empty;
  std::vector<std::string> types_seen;
  std::uint64_t same = 0, other = 0;
  // Stays true for relationships; only a large disk-backed label turns it off, and then neither
  // the count nor its diagnostic is produced.
  bool counted = true;
  // Judges one row; its bounds join the abutting count of its group.
  auto audit_row = [&](const Value& from, const Value& to, const std::string& text,
                       std::vector<IntervalBounds>* group) -> std::optional<std::string> {
    // Null bounds are allowed at this point; these flags remember whether any row had a value, for
    // the property checks after the scan.
    carried_from = carried_from || !from.is_null();
    carried_to = carried_to || !to.is_null();
    // The first row that fails ends the audit with its own text in front of the reason, and the
    // caller returns that as the refusal.
    MessageOr<IntervalBounds> bounds = check_interval_bounds(from, to, config);
    if (!bounds.ok()) return fmt::format("{}, {}", text, bounds.message());
    ++out.rows;
    ++empty.total;
    // Empty intervals are counted, not refused. If the first and third of three rows are empty,
    // the summary holds total 3, empty 2, and the text and kind of the first.
    if (const std::optional<EmptyIntervalKind> kind = empty_interval_kind(*bounds, config)) {
      ++empty.empty;
      if (!empty.first) {
        empty.first = text;
        empty.kind = *kind;
      }
    }
    if (group != nullptr) group->push_back(std::move(bounds).value());
    return std::nullopt;
  };
  if (!target.relationship) {
    // Exactly 250,000 listed nodes are still counted; 250,001 are not. Bounds are checked either
    // way, but no group is filled, so the rows are not held in memory.
    if (g.backend.disk() != nullptr)
      if (auto listed = g.type_index.nodes_of_type(target.name); listed && listed->size() > kDiskAbuttingNodeLimit)
        counted = false;
    const std::optional<InternedKey> parent_key =
        options.parent_type ? std::optional<InternedKey>(name_key(*options.parent_type)) : std::nullopt;
    // Rows of one group (one node id, or one parent node) that follow each
    // other: a to meeting another row's from.
    absl::flat_hash_map<std::string, std::vector<IntervalBounds>> groups;
    std::vector<IntervalBounds> all;
    auto it = storage::iter_node_indices(g.backend);
    while (auto n = it.next()) {
      // The label test accepts a type as well as a secondary label, so the scan can meet several
      // types; types_seen collects them for the lookup of recorded properties.
      if (!node_has_label(g, *n, name_key(target.name))) continue;
      if (auto type = storage::backend_node_type(g.backend, *n)) {
        std::string name = declared_type_name(g, *type);
        if (std::find(types_seen.begin(), types_seen.end(), name) == types_seen.end())
          types_seen.push_back(std::move(name));
      }
      const Value from = from_bound.read(g, *n);
      const Value to = to_bound.read(g, *n);
      // The pointer is good only until the next insertion, because flat_hash_map may move its
      // values when it grows. It is set and used within one pass of the loop.
      std::vector<IntervalBounds>* group = nullptr;
      if (counted) {
        std::optional<std::uint32_t> parent = parent_key ? parent_node(g, *n, *parent_key) : std::nullopt;
        if (parent) {
          // The prefixes keep the kinds of key apart: parent node 5 gives "p5" and a node with id
          // 5 and no parent gives "i5". Nodes with neither parent nor id share "?".
          group = &groups[fmt::format("p{}", *parent)];
        } else {
          auto id = storage::backend_node_id(g.backend, *n);
          group = &groups[id && !id->is_null() ? "i" + value_display_string(*id) : std::string("?")];
        }
      }
      const std::string text = fmt::format("node '{}'", node_id_for_message(g, *n));
      if (auto refused = audit_row(from, to, text, group)) return fail_text(*refused);
      // audit_row has just moved this row's bounds into the group, so back() is this row and is
      // copied from there.
      if (group != nullptr) all.push_back(group->back());
    }
    if (counted) {
      for (const auto& [key, rows] : groups)
        if (rows.size() > 1 && key != "?") same += count_abutting_rows(rows);
      const std::uint64_t total = count_abutting_rows(all);
      // total counts each row that meets any other row, and same counts those that meet one in
      // their own group: 5 and 3 give 2 for other. A row that meets both kinds is in same only.
      // The min keeps the unsigned subtraction from wrapping.
      other = total - std::min(total, same);
    }
  } else {
    // An unkeyed declaration governs the source types without a keyed one.
    const std::vector<std::string> keyed =
        target.source_type ? std::vector<std::string>() : keyed_source_types(g.validity, target.name);
    // Rows from one source node that follow each other.
    absl::flat_hash_map<std::uint32_t, std::vector<IntervalBounds>> by_source;
    auto it = storage::iter_edge_indices(g.backend);
    while (auto e = it.next()) {
      const storage::EdgeRecord* record = storage::backend_edge_record(g.backend, *e);
      if (record == nullptr || declared_type_name(g, record->connection_type) != target.name) continue;
      auto ends = storage::edge_endpoints_by_index(g.backend, *e);
      if (!ends) continue;
      // The source type is looked up only when it can exclude a row, which spares an unkeyed
      // declaration without keyed siblings the extra read.
      if (target.source_type || !keyed.empty()) {
        auto src = storage::backend_node_type(g.backend, ends->first);
        const std::string source = src ? declared_type_name(g, *src) : std::string();
        // With a keyed declaration for Cat, auditing the unkeyed target skips rows from Cat, and
        // auditing the Cat target skips all others. A source of unreadable type is skipped for a
        // keyed target.
        if (target.source_type ? (!src || source != *target.source_type)
                               : std::find(keyed.begin(), keyed.end(), source) != keyed.end())
          continue;
      }
      const Value from = storage::backend_edge_property(g.backend, *e, from_key).value_or(Value());
      const Value to = storage::backend_edge_property(g.backend, *e, to_key).value_or(Value());
      const std::string text = relationship_row_text(g, target.name, ends->first, ends->second);
      if (auto refused = audit_row(from, to, text, &by_source[ends->first])) return fail_text(*refused);
    }
    // A single row has no other to meet. No count across source nodes is made, so other stays 0
    // for relationships.
    for (const auto& [source, rows] : by_source)
      if (rows.size() > 1) same += count_abutting_rows(rows);
  }
  // A from property no row carries must at least be one the target knows.
  const std::vector<std::string> recorded = recorded_properties(g, target, types_seen);
  // The caller's columns count as known here, so a load may declare a bound that no stored row
  // carries yet.
  if (!carried_from && !is_known_bound_property(known_columns, target, recorded, config.valid_from))
    return fail_text(missing_bound_property_message(config.valid_from, target, ""));
  std::optional<std::string> open_ended;
  // A missing to is treated more mildly than a missing from, since a row without an end is
  // open-ended. A column the caller knows passes silently, a similar recorded name causes a
  // refusal that suggests it, and anything else gives a diagnostic.
  if (!carried_to && std::find(known_columns.begin(), known_columns.end(), config.valid_to) == known_columns.end()) {
    std::string suggestion;
    if (!is_known_bound_property(known_columns, target, recorded, config.valid_to)) {
      std::vector<std::string_view> candidates;
      for (const std::string& name : recorded)
        if (name != config.valid_from) candidates.push_back(name);
      suggestion = name_suggestion(config.valid_to, candidates);
    }
    if (!suggestion.empty()) return fail_text(missing_bound_property_message(config.valid_to, target, suggestion));
    open_ended = fmt::format("no row of {} carries '{}'; every row is open-ended until one is written",
                             describe_target(target), config.valid_to);
  }
  // Under HalfOpen the end bound is itself outside the interval, so a row ending where the next
  // begins does not overlap it and needs no diagnostic.
  if (counted && config.convention == Convention::Closed)
    if (auto text = abutting_rows_message(target, options.parent_type.has_value(), same, other, out.rows))
      out.diagnostics.push_back(Diagnostic{std::move(*text), "abutting_intervals", DiagnosticGroup::DataQuality});
  if (options.report_empty_rows)
    if (auto text = audit_empty_rows_message(empty, target))
      out.diagnostics.push_back(Diagnostic{std::move(*text), "empty_interval_rows", DiagnosticGroup::DataQuality});
  if (open_ended)
    out.diagnostics.push_back(Diagnostic{std::move(*open_ended), "open_ended_interval", DiagnosticGroup::DataShape});
  // warnings repeats the diagnostics' messages in the same order, so all diagnostics must be added
  // before this line.
  for (const Diagnostic& d : out.diagnostics) out.warnings.push_back(d.message);
  if (counted) out.abutting_rows = same;
  // Everything that can refuse lies above this line. config is moved here, so it must not be read
  // afterwards.
  register_audited_declaration(g, target, std::move(config), counted, same);
  return out;
}

MessageOr<DeclareOutcome> declare_validity(DirGraph& g, const DeclarationTarget& target, const DeclareSpec& spec,
                                           const std::vector<std::string>& known_columns) {
  // The source type is left empty because the audit fills it in from the target.
  TemporalConfig config{spec.from, spec.to, spec.convention, std::nullopt, spec.empty_when};
  return audit_validity_declaration(g, target, std::move(config), known_columns, DeclareOptions{});
}

bool undeclare_validity(DirGraph& g, const DeclarationTarget& target) {
  // The journal gets a removal, marked by the null config, only if there was a declaration to
  // remove.
  if (!remove_validity_declaration(g, target)) return false;
  journal_validity_declaration(g, target, nullptr, std::nullopt);
  return true;
}

MessageOr<DeclareOutcome> declare_validity_from_columns(DirGraph& g, const DeclarationTarget& given,
                                                        const std::string& from, const std::string& to,
                                                        std::optional<Convention> convention, bool to_before_from,
                                                        const mutation::ColumnFrame& frame) {
  // The target may change from keyed to unkeyed here, so all later steps use this one and not the
  // given target.
  const DeclarationTarget target = loader_target(g.validity, given, from, to);
  TemporalConfig config = resolve_declaration_options(g.validity, target, from, to, convention, to_before_from);
  if (config.convention == Convention::HalfOpen && config.empty_when)
    return fail_text(std::string(kHalfOpenEmptyWhenRefusal));
  // These are passed to the audit as known columns, so that a bound the load brings is not refused
  // for being absent from the stored rows.
  std::vector<std::string> bound_columns_present;
  if (frame.position(from)) bound_columns_present.push_back(from);
  if (frame.position(to)) bound_columns_present.push_back(to);
  const ExistingDeclaration existing = check_existing_declaration(g.validity, target, config);
  if (existing.kind == ExistingDeclaration::Kind::Conflict) return fail_text(existing.message);
  if (existing.kind == ExistingDeclaration::Kind::Identical) return DeclareOutcome{};
  const TemporalConfig candidate[] = {config};
  // The incoming rows are checked before anything is registered, so a frame with a bad interval
  // leaves no declaration behind.
  if (auto refused = validate_relationship_load_intervals(frame, candidate); !refused.ok())
    return fail_text(refused.message());
  // A text here means the target is not in the graph yet. There are no stored rows to audit, so
  // the declaration is registered without an abutting count.
  if (check_declaration_target(g, target)) {
    journal_validity_declaration(g, target, &config, std::nullopt);
    insert_validity_declaration(g, target, std::move(config), std::nullopt);
    return DeclareOutcome{};
  }
  return audit_validity_declaration(g, target, std::move(config), bound_columns_present, DeclareOptions{});
}

void copy_validity_declarations(DirGraph& g, const std::vector<DeclarationRow>& rows,
                                std::vector<std::string>& warnings) {
  for (const DeclarationRow& row : rows) {
    // Removing the target's old declaration first keeps it from conflicting with the copied one.
    // If the copy is then refused, the target is left undeclared, a warning says so, and the loop
    // goes on with the next row.
    undeclare_validity(g, row.target);
    const DeclareSpec spec{row.config.valid_from, row.config.valid_to, row.config.convention, row.config.empty_when};
    // Passing both bounds as known columns lets a declaration be copied even when no row of this
    // graph carries the properties yet.
    auto declared = declare_validity(g, row.target, spec, {row.config.valid_from, row.config.valid_to});
    if (!declared.ok())
      warnings.push_back(fmt::format("the temporal declaration of {} was not copied: {}", describe_target(row.target),
                                     declared.message()));
  }
}

void drop_validity_declarations(DirGraph& g, const std::vector<DeclarationRow>& rows) {
  // A target without a declaration is passed over, with nothing journaled for it.
  for (const DeclarationRow& row : rows) undeclare_validity(g, row.target);
}

}  // namespace tessel::temporal
