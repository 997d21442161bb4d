/*
 * Answers the planner's questions about a graph by lookups in its metadata, indexes, cached counts
 * and schema settings, and changes none of them. In most answers an empty optional means that
 * nothing usable is recorded, which is a different statement from a zero count or an empty list.
 * The two pattern checks act on a locked schema alone, share property_known_failure, and hand back
 * the text of the first failure they meet. DirGraphQuery joins this view with a row reader over
 * the same graph and adds the counts as functions that read the storage when called.
 */
#include "graph/languages/cypher/executor/pipeline/dir_graph_view.h"

#include <algorithm>

#include <fmt/format.h>

#include "datatypes/name_suggestion.h"
#include "graph/dir_graph/graph_statistics.h"
#include "graph/dir_graph/type_id_index_entries.h"
#include "graph/dir_graph/validity_registry.h"
#include "graph/features/temporal/validity_persistence.h"
#include "graph/languages/cypher/executor/match/index_routes.h"
#include "graph/languages/cypher/planner/query_validation.h"
#include "graph/mutation/base/constraint_registries.h"
#include "graph/storage/interner/interned_key.h"
#include "graph/storage/recording/capture_state.h"

namespace tessel::cypher::exec {
namespace {

// These names pass on any type, even one whose recorded properties do not list them.
bool built_in_property(std::string_view name) {
  return name == "id" || name == "name" || name == "title" || name == "type";
}

// The views borrow the strings in `candidates`, so they are good for the length of this call and
// must not be kept.
std::string closest_name_hint(std::string_view name, const std::vector<std::string>& candidates) {
  std::vector<std::string_view> views(candidates.begin(), candidates.end());
  return name_suggestion(name, views);
}

// Puts the separator before every name but the first: a, b and c give "a, b, c", and an empty list
// gives an empty string.
std::string joined_names(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + names[i];
  return out;
}

// The one answer to "does the graph declare this property of the type", for
// the schema warnings, the locked-schema checks and the pattern check alike.
bool schema_declares(const DirGraph& g, const std::string& type, const std::string& property) {
  // Either source is enough: a property that bounds the type's validity counts as declared even
  // when the node schema does not list it.
  return schema_declares_property(type, property, g.schema.schema) ||
         temporal::is_bound_property(g.validity, type, property);
}

// Nothing when the type may carry the property: a built-in name, a type the
// graph records no properties for, a recorded or a declared property.
std::optional<std::string> property_known_failure(const DirGraph& g, const std::string& type,
                                                  const std::string& property) {
  if (built_in_property(property)) return std::nullopt;
  auto it = g.node_type_metadata->find(type);
  // A type without a record passes with any property, so a pattern on such a type cannot fail
  // here. Failure needs a record that lacks the property.
  if (it == g.node_type_metadata->end() || it->second.contains(property)) return std::nullopt;
  if (schema_declares(g, type, property)) return std::nullopt;
  // The message lists recorded names alone; a property that is merely declared was accepted above
  // but is not shown here. With age and city recorded for Person, asking for agee ends in "Valid
  // properties: age, city".
  std::vector<std::string> known;
  for (const auto& [name, word] : it->second) known.push_back(name);
  std::sort(known.begin(), known.end());
  return fmt::format("Unknown property '{}' on {}.{}\n  Valid properties: {}", property, type,
                     closest_name_hint(property, known), joined_names(known));
}

// A type has at most one alias in each map, so this is a single comparison and a type without an
// entry matches nothing.
bool is_alias_of(const FieldAliases& aliases, const std::string& type, const std::string& property) {
  auto it = aliases.find(type);
  return it != aliases.end() && it->second == property;
}

// Sees a null written as a literal or supplied through a parameter. Other expressions are not
// evaluated and count as not null, as does a parameter that is absent from the map. The answer
// decides nothing but whether check_write_pattern adds its note about null values.
bool given_null(const Expression& e, const ParamMap* params) {
  if (const auto* lit = e.as<Expression::Literal>()) return lit->value.is_null();
  if (const auto* p = e.as<Expression::Parameter>()) {
    if (params == nullptr) return false;
    auto it = params->find(p->name);
    return it != params->end() && it->second.is_null();
  }
  return false;
}

}  // namespace

ValidTimeDefault DirGraphPlannerView::valid_time_default() const {
  ValidTimeDefault d;
  // The setting for all times wins over a fixed date when both are present. With neither, the
  // default-constructed value goes back unchanged.
  if (graph_.valid_time_default_all) {
    d.kind = ValidTimeDefault::Kind::All;
  } else if (graph_.valid_time_default) {
    d.kind = ValidTimeDefault::Kind::Fixed;
    d.date = graph_.valid_time_default->date;
  }
  return d;
}

// An empty optional says the label is not a node type, while an empty list says it is one without
// recorded properties. Callers have to keep the two apart.
std::optional<std::vector<std::string>> DirGraphPlannerView::node_type_properties(const std::string& label) const {
  if (!graph_.node_type_keys.contains(name_key(label))) return std::nullopt;
  std::vector<std::string> out;
  auto it = graph_.node_type_metadata->find(label);
  if (it != graph_.node_type_metadata->end())
    for (const auto& [property, type] : it->second) out.push_back(property);
  std::sort(out.begin(), out.end());
  return out;
}

// Wider than a test for node types: the interner also holds names of other things, such as the
// relationship types that relationship_type_names resolves through it. A true answer therefore
// does not prove that a node type of this name exists.
bool DirGraphPlannerView::label_is_known(const std::string& label) const {
  return graph_.node_type_keys.contains(name_key(label)) || graph_.interner->contains(name_key(label));
}

std::vector<std::string> DirGraphPlannerView::node_type_names() const {
  std::vector<std::string> out;
  // A key whose name the interner cannot give is left out, so the list can be shorter than the key
  // set.
  for (tessel::InternedKey key : graph_.node_type_keys)
    if (const std::string* name = graph_.interner->find(key)) out.push_back(*name);
  std::sort(out.begin(), out.end());
  return out;
}

// A property is spatial under its configured name and under the stored fields behind it. With a
// location made of lat and lon, the names location, lat and lon all answer true; without a
// configured location the word "location" gets no special treatment.
bool DirGraphPlannerView::is_spatial_property(const std::string& label, const std::string& property) const {
  auto it = graph_.spatial_configs.find(label);
  if (it == graph_.spatial_configs.end()) return false;
  const SpatialConfig& s = it->second;
  if (s.location && (property == "location" || property == s.location->first || property == s.location->second))
    return true;
  if (s.geometry && (property == "geometry" || property == *s.geometry)) return true;
  // A named point is backed by two fields and a named shape by one, so a point matches on three
  // names and a shape on two.
  for (const auto& [name, fields] : s.points)
    if (property == name || property == fields.first || property == fields.second) return true;
  for (const auto& [name, field] : s.shapes)
    if (property == name || property == field) return true;
  return false;
}

bool DirGraphPlannerView::is_timeseries_channel(const std::string& label, const std::string& property) const {
  auto it = graph_.timeseries_configs.find(label);
  if (it == graph_.timeseries_configs.end()) return false;
  const std::vector<std::string>& channels = it->second.channels;
  return std::find(channels.begin(), channels.end(), property) != channels.end();
}

// Reads the declared PROPERTY TYPE constraints, not the field types of the node schema, which
// schema_field_type answers from. The two can differ for one property.
std::optional<std::string> DirGraphPlannerView::property_type_constraint(const std::string& label,
                                                                         const std::string& property) const {
  auto declared =
      mutation::declared_type_of(graph_.constraint_registries.ddl_property_type_constraints, label, property);
  if (!declared) return std::nullopt;
  return std::string(declared_type_word(*declared));
}

// The answer is empty when the graph has no schema, when the schema does not describe the label,
// and when the field has no type there; the caller cannot tell these cases apart.
std::optional<std::string> DirGraphPlannerView::schema_field_type(const std::string& label,
                                                                  const std::string& property) const {
  if (!graph_.schema.schema) return std::nullopt;
  auto node = graph_.schema.schema->node_schemas.find(label);
  if (node == graph_.schema.schema->node_schemas.end()) return std::nullopt;
  auto field = node->second.field_types.find(property);
  if (field == node->second.field_types.end()) return std::nullopt;
  return field->second;
}

bool DirGraphPlannerView::schema_declares_property(const std::string& label, const std::string& property) const {
  return schema_declares(graph_, label, property);
}

std::vector<std::string> DirGraphPlannerView::relationship_type_names() const {
  std::vector<std::string> out;
  for (const auto& [name, meta] : *graph_.connection_type_metadata) out.push_back(name);
  for (tessel::InternedKey key : graph_.connection_type_keys)
    if (const std::string* name = graph_.interner->find(key)) out.push_back(*name);
  // A type found both in the metadata and among the keys was added twice. Sorting must come first
  // because std::unique drops adjacent equals alone: KNOWS, LIKES, KNOWS becomes KNOWS, KNOWS,
  // LIKES and then KNOWS, LIKES.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool DirGraphPlannerView::has_relationship_types() const {
  return !graph_.connection_type_metadata->empty() || !graph_.connection_type_keys.empty();
}

bool DirGraphPlannerView::relationship_type_exists(const std::string& type) const {
  return graph_.connection_type_metadata->contains(type) || graph_.connection_type_keys.contains(name_key(type));
}

bool DirGraphPlannerView::relationship_connects(const std::string& type, const std::string& source,
                                                const std::string& target) const {
  auto it = graph_.connection_type_metadata->find(type);
  if (it == graph_.connection_type_metadata->end()) return true;  // nothing recorded: nothing ruled out
  // The two ends are tested independently. If A to C and B to D are the recorded ends, A to D also
  // answers true, so true means "not ruled out" and just false excludes the combination.
  return it->second.source_types.contains(source) && it->second.target_types.contains(target);
}

std::optional<std::string> DirGraphPlannerView::sole_endpoint_type(const std::string& type, bool target_side) const {
  auto it = graph_.connection_type_metadata->find(type);
  if (it == graph_.connection_type_metadata->end()) return std::nullopt;
  const auto& ends = target_side ? it->second.target_types : it->second.source_types;
  // With several types at this end, or none, no single label can be inferred. Source types
  // {Person} give Person, while {Person, Company} give nothing.
  if (ends.size() != 1) return std::nullopt;
  return *ends.begin();
}

std::optional<PlannerGraphView::SpatialFields> DirGraphPlannerView::spatial_fields(const std::string& label) const {
  auto it = graph_.spatial_configs.find(label);
  if (it == graph_.spatial_configs.end()) return std::nullopt;
  // Reports just the unnamed location and geometry settings. A label that has named points or
  // shapes alone yields two false flags, not an empty optional.
  return SpatialFields{it->second.location.has_value(), it->second.geometry.has_value()};
}

bool DirGraphPlannerView::stored_on_disk() const {
  // A recording backend wraps another one, so the layers are peeled off until the real storage is
  // reached. Otherwise a disk graph would not be seen as such while its changes are being
  // recorded.
  const storage::GraphBackend* backend = &graph_.backend;
  while (const auto* recording = backend->recording()) backend = recording->inner.get();
  return backend != nullptr && backend->disk() != nullptr;
}

std::uint64_t DirGraphPlannerView::live_node_count() const { return storage::backend_node_count(graph_.backend); }

// A type missing from the index counts as zero, so zero does not say whether the type exists.
std::uint64_t DirGraphPlannerView::type_node_count(const std::string& type) const {
  auto nodes = graph_.type_index.nodes_of_type(type);
  return nodes ? nodes->size() : 0;
}

std::uint64_t DirGraphPlannerView::secondary_label_count(const std::string& label) const {
  if (!graph_.has_secondary_labels) return 0;
  auto it = graph_.secondary_labels->find(name_key(label));
  return it == graph_.secondary_labels->end() ? 0 : it->second.size();
}

// Empty means unknown, not zero: either the cache holds no counts or it has no entry for this
// type.
std::optional<std::uint64_t> DirGraphPlannerView::relationship_type_count(const std::string& type) const {
  auto counts = graph_.connection_type_count_cache.get();
  if (!counts || !*counts) return std::nullopt;
  auto it = (*counts)->find(type);
  if (it == (*counts)->end()) return std::nullopt;
  return it->second;
}

std::optional<std::uint64_t> DirGraphPlannerView::property_distinct_count(const std::string& type,
                                                                          const std::string& property) const {
  if (graph_.distinct_value_stats == nullptr) return std::nullopt;
  const auto& stats = *graph_.distinct_value_stats;
  // The shared lock has to cover both the lookup and the reading of the entry, because `it` points
  // into the guarded map.
  ReaderLock lock(stats.mu);
  auto it = stats.by_property.find({type, property});
  // A figure is good for the graph version it was taken at. One counted at version 4 is withheld
  // once the graph is at version 5, rather than passed off as current.
  if (it == stats.by_property.end() || it->second.version != graph_.version) return std::nullopt;
  return it->second.distinct;
}

std::optional<LabelCounts> DirGraphPlannerView::label_statistics() const {
  std::shared_ptr<const LabelStatistics> stats = built_label_statistics(graph_);
  if (stats == nullptr) return std::nullopt;
  // The shared pointer keeps the statistics alive while their node counts are copied into the
  // answer.
  return stats->node_counts;
}

std::optional<LabelPairCounts> DirGraphPlannerView::label_pair_counts() const {
  std::optional<std::vector<ConnectivityTriple>> triples = graph_.type_connectivity.get();
  if (!triples) return std::nullopt;
  LabelPairCounts counts;
  // Adding instead of assigning merges entries with the same source, relationship and target:
  // counts of 3 and 4 for one triple give 7.
  for (const ConnectivityTriple& t : *triples) counts[{t.src, t.conn, t.tgt}] += t.count;
  return counts;
}

bool DirGraphPlannerView::has_property_index(const std::string& type, const std::string& property) const {
  // The qualifier is needed because the member function of the same name hides the free one within
  // this class.
  return exec::has_property_index(graph_, type, property);
}

// An empty optional says there is no such index, so nothing is known; an empty list says the index
// exists and holds no node with this value. The caller gets a copy of the posting list.
std::optional<std::vector<std::uint32_t>> DirGraphPlannerView::index_nodes(const std::string& type,
                                                                           const std::string& property,
                                                                           const Value& value) const {
  // Indexes are looked up under the resolved field name, so an alias must be translated first or
  // its index would be missed.
  const std::string_view resolved = resolve_field_alias(graph_, type, property);
  auto it = graph_.indexes.property.find({type, std::string(resolved)});
  if (it == graph_.indexes.property.end()) return std::nullopt;
  const PostingList* list = it->second.lookup(value);
  return list ? *list : std::vector<std::uint32_t>{};
}

// Gives the size that index_nodes would return, without copying the list. The same difference
// holds between an empty optional and zero.
std::optional<std::uint64_t> DirGraphPlannerView::index_node_count(const std::string& type, const std::string& property,
                                                                   const Value& value) const {
  const std::string_view resolved = resolve_field_alias(graph_, type, property);
  auto it = graph_.indexes.property.find({type, std::string(resolved)});
  if (it == graph_.indexes.property.end()) return std::nullopt;
  const PostingList* list = it->second.lookup(value);
  return list ? list->size() : 0;
}

std::optional<std::uint32_t> DirGraphPlannerView::node_by_id(const std::string& type, const Value& value) const {
  auto n = indexes::lookup_node_by_id(graph_, type, value);
  if (!n) return std::nullopt;
  // The planner interface carries node numbers in 32 bits, as index_nodes does, so the number has
  // to fit.
  return static_cast<std::uint32_t>(*n);
}

bool DirGraphPlannerView::label_is_secondary(const std::string& label) const {
  if (!graph_.has_secondary_labels) return false;
  auto it = graph_.secondary_labels->find(name_key(label));
  // A label can keep its entry after its nodes are gone; an empty entry does not count.
  return it != graph_.secondary_labels->end() && !it->second.empty();
}

std::optional<std::string> DirGraphPlannerView::check_read_pattern(const Pattern& pattern) const {
  if (!graph_.schema_locked) return std::nullopt;
  // A label is accepted if one of four tables knows it, since a type may be present in one and not
  // in another, and a secondary label is no node type at all.
  auto label_known = [&](const std::string& label) {
    const InternedKey key = name_key(label);
    return graph_.node_type_metadata->contains(label) || graph_.type_index.has_node_type(label) ||
           graph_.node_type_keys.contains(key) || graph_.secondary_labels->contains(key);
  };
  for (const PatternElement& element : pattern.elements) {
    const NodePattern* node = element.node();
    if (node == nullptr) continue;
    // Gathers the main, additional and alternative labels into one list, so that each is checked
    // for existence and each may vouch for a property below.
    std::vector<std::string> labels;
    if (node->node_type) labels.push_back(*node->node_type);
    labels.insert(labels.end(), node->extra_labels.begin(), node->extra_labels.end());
    if (node->alt_labels) labels.insert(labels.end(), node->alt_labels->begin(), node->alt_labels->end());
    for (const std::string& label : labels) {
      if (label_known(label)) continue;
      std::vector<std::string> types = node_type_names();
      // The valid types are drawn from the recorded names and from the type index, which overlap;
      // hence the sort and the removal of duplicates. This is done just when a label has already
      // failed.
      for (std::string_view name : graph_.type_index.type_names()) types.emplace_back(name);
      std::sort(types.begin(), types.end());
      types.erase(std::unique(types.begin(), types.end()), types.end());
      return fmt::format("Unknown node type '{}'.{}\n  Valid types: {}", label, closest_name_hint(label, types),
                         joined_names(types));
    }
    if (!node->properties) continue;
    std::vector<std::string> keys;
    for (const auto& [key, predicate] : *node->properties) keys.push_back(key);
    std::sort(keys.begin(), keys.end());  // one answer whatever the map's order
    for (const std::string& key : keys) {
      // One label that accepts the key is enough. In (n:A:B {x: 1}) the pattern passes when B
      // knows x, even if A does not.
      const bool accepted = std::any_of(labels.begin(), labels.end(), [&](const std::string& label) {
        return !property_known_failure(graph_, label, key).has_value();
      });
      if (!accepted) return property_known_failure(graph_, labels.empty() ? std::string() : labels.front(), key);
    }
  }
  return std::nullopt;
}

std::optional<std::string> DirGraphPlannerView::check_write_pattern(const CreatePattern& pattern,
                                                                    const ParamMap* params) const {
  // An unlocked graph takes new properties on any write.
  if (!graph_.schema_locked) return std::nullopt;
  for (const CreateElement& element : pattern.elements) {
    const CreateNodePattern* node = element.node();
    // Elements without a label or without properties are passed over. Labels themselves are not
    // checked here, so a write may bring in a new node type.
    if (node == nullptr || !node->label || node->properties.empty()) continue;
    std::vector<std::string> labels{*node->label};
    labels.insert(labels.end(), node->extra_labels.begin(), node->extra_labels.end());
    for (const auto& entry : node->properties) {
      const std::string& key = entry.first;
      const auto& value = entry.second;
      // The id and title aliases of any of the node's labels are accepted, although the recorded
      // properties may not list them.
      const bool alias = std::any_of(labels.begin(), labels.end(), [&](const std::string& label) {
        return is_alias_of(*graph_.id_field_aliases, label, key) ||
               is_alias_of(*graph_.title_field_aliases, label, key);
      });
      if (alias) continue;
      // Unlike the read check, this one asks the main label alone; a property known just to an
      // additional label does not pass.
      auto failure = property_known_failure(graph_, *node->label, key);
      if (!failure) continue;
      // The note explains a likely cause but does not soften the result: the failure is returned
      // with or without it.
      if (given_null(value, params))
        *failure += fmt::format(
            "\n  The value supplied for '{}' was null. If this key came from a data row rather than a typo, MERGE "
            "cannot key on null — filter the row or supply a value.",
            key);
      return failure;
    }
  }
  return std::nullopt;
}

// Both views and the private reference are bound to the same graph, so their answers concern one
// state as long as it is not changed.
DirGraphQuery::DirGraphQuery(const DirGraph& graph) : planner(graph), reader(graph), graph_(graph) {}

QueryGraph DirGraphQuery::query() const {
  QueryGraph q{planner, reader, {}};
  const DirGraph& g = graph_;
  // The lambdas capture the graph itself, not this object, and count when called. A statement that
  // never asks for a count does not pay for it.
  q.counts.node_count = [&g] { return storage::backend_node_count(g.backend); };
  q.counts.node_type_count = [&g](std::string_view type) -> std::uint64_t {
    const auto nodes = g.type_index.nodes_of_type(type);
    return nodes ? nodes->size() : 0;
  };
  // Sums the sizes of the index entries, so it can be compared with the storage's own node count;
  // types with 3 and 5 nodes give 8.
  q.counts.type_index_node_count = [&g] {
    std::uint64_t total = 0;
    for (const auto& entry : g.type_index.entries()) total += entry.second.size();
    return total;
  };
  // Unlike the counts, this text is worked out now and stays as it is if the graph's default
  // changes later.
  q.counts.valid_time_default = temporal::effective_default_text(g);
  q.counts.closure_probe_types = [&g](std::string_view label, const std::vector<std::string>& keys) {
    return closure_probe_types(g, label, keys);
  };
  return q;
}

}  // namespace tessel::cypher::exec
