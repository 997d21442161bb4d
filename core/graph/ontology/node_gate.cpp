/*
 * Judges the nodes a statement has queued against the ontology, then hands over to the
 * relationship phase. The two queue functions fill the lists in the shared gate state while their
 * flags are on, and run_statement_ontology_gate drains the node list. For each distinct node type
 * it builds a set of checks once, from the type's own class and its ancestors. Each check names
 * properties whose values are read through the graph callbacks and tested against one facet.
 * Violations go to the sink, and an error finding there ends the run before relationships are
 * looked at.
 */
#include "graph/ontology/node_gate.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <set>

#include "datatypes/unicode_text.h"
#include "datatypes/value_text.h"
#include "graph/ontology/edge_gate.h"
#include "graph/ontology/pending_update_predicates.h"

namespace tessel {

// The same node may be queued many times in a statement; take_gate_queue drops the repeats later,
// so callers need not track what they have already queued.
void queue_node_for_gate(OntologyGateState& state, std::uint32_t node) {
  if (state.node_predicates_active) state.node_queue.push_back(node);
}

// Relationships have their own flag, so either queue can fill while the other stays empty.
void queue_relationship_for_gate(OntologyGateState& state, std::uint32_t edge) {
  if (state.edge_gate_active) state.relationship_queue.push_back(edge);
}

// A parent's name is added before it is looked up, so the last entry may be a class the store does
// not declare. Callers that need the declaration must look each name up again.
std::vector<std::string> class_ancestors(const OntologyStore& store, std::string_view class_name) {
  std::vector<std::string> out;
  std::string current(class_name);
  while (true) {
    auto it = store.classes.find(current);
    if (it == store.classes.end() || !it->second.is_a) break;
    // With A and B each the parent of the other, the list grows to 3 names, one more than the 2
    // declared classes, and the walk ends. A chain without a cycle has at most as many parents as
    // there are classes, so this limit never cuts one short.
    if (out.size() > store.classes.size()) break;  // a cycle never passes validation; stop anyway
    out.push_back(*it->second.is_a);
    current = *it->second.is_a;
  }
  return out;
}

std::optional<std::string> check_abstract_class(const OntologyStore* store, std::string_view type) {
  if (store == nullptr) return std::nullopt;
  auto it = store->classes.find(std::string(type));
  if (it == store->classes.end() || !it->second.abstract) return std::nullopt;
  std::vector<std::string> concrete;  // the class map keeps names ascending
  for (const auto& [name, decl] : store->classes) {
    // Abstract classes below the type are left out of the suggestions, but concrete classes
    // beneath them still appear, because each class's whole ancestor chain is searched.
    if (decl.abstract || name == type) continue;
    const std::vector<std::string> ancestors = class_ancestors(*store, name);
    if (std::find(ancestors.begin(), ancestors.end(), type) != ancestors.end()) concrete.push_back(name);
  }
  if (concrete.empty()) return fmt::format("'{}' is an abstract ontology class and cannot hold nodes", type);
  return fmt::format("'{}' is an abstract ontology class \u2014 create one of: {}", type, fmt::join(concrete, ", "));
}

bool class_is_a(const OntologyStore& store, std::string_view class_name, std::string_view node_type) {
  // Tested before the ancestors, so a type the store does not declare still counts as itself.
  if (node_type == class_name) return true;
  const std::vector<std::string> ancestors = class_ancestors(store, node_type);
  return std::find(ancestors.begin(), ancestors.end(), class_name) != ancestors.end();
}

std::vector<std::string> class_with_descendants(const OntologyStore& store, std::string_view class_name) {
  std::vector<std::string> out{std::string(class_name)};
  for (const auto& [name, _] : store.classes) {
    // The class already stands first in the list, so it is passed over here to keep it from
    // appearing twice.
    if (name == class_name) continue;
    const std::vector<std::string> ancestors = class_ancestors(store, name);
    if (std::find(ancestors.begin(), ancestors.end(), class_name) != ancestors.end()) out.push_back(name);
  }
  return out;
}

std::vector<std::string> collect_distinct_names(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  // The views point into the caller's strings, which outlive this set. First occurrences keep
  // their order: x, y, x gives x, y.
  std::set<std::string_view> seen;
  for (const std::string& n : names) {
    if (seen.insert(n).second) out.push_back(n);
  }
  return out;
}

std::vector<std::string> class_facet_names(const ClassDecl& decl, std::string_view facet) {
  // A required list may repeat a name, and without this step one missing property would be
  // reported once per repeat. Any other facet takes the property type names, which are unique as
  // map keys.
  if (facet == kFacetRequiredProperties) return collect_distinct_names(decl.required_properties);
  std::vector<std::string> out;
  out.reserve(decl.property_types.size());
  for (const auto& [name, _] : decl.property_types) out.push_back(name);
  return out;
}

bool required_properties_check(ValueTag kind, std::string_view type_word) {
  const std::string w = ascii_lower(type_word);
  // Unique ids pass as integers, and through the floating-point words below integers pass as
  // floats too. The reverse does not hold: a Float64 fails "int".
  const bool integer = kind == ValueTag::UniqueId || kind == ValueTag::Int64;
  if (w == "str" || w == "string") return kind == ValueTag::String;
  if (w == "int" || w == "i64" || w == "int64" || w == "integer" || w == "uniqueid") return integer;
  if (w == "f64" || w == "float" || w == "float64" || w == "double" || w == "number") {
    return integer || kind == ValueTag::Float64;
  }
  if (w == "bool" || w == "boolean") return kind == ValueTag::Boolean;
  if (w == "date") return kind == ValueTag::Date;
  // A plain date satisfies "datetime" but not "timestamp", which takes only the Timestamp kind.
  if (w == "datetime") return kind == ValueTag::Date || kind == ValueTag::Timestamp;
  if (w == "timestamp") return kind == ValueTag::Timestamp;
  if (w == "list" || w == "array") return kind == ValueTag::List;
  if (w == "point") return kind == ValueTag::Point;
  if (w == "null") return kind == ValueTag::Null;
  return true;
}

std::uint8_t judged_level(EnforcementLevel level) {
  return level == EnforcementLevel::Advisory ? kNotJudged : static_cast<std::uint8_t>(level);
}

NodeTypeChecks check_required_properties(const OntologyStore& store, std::string_view node_type) {
  NodeTypeChecks out;
  const bool declared = store.classes.contains(std::string(node_type));
  if (store.closed_labels && !declared) out.closed_level = judged_level(store.enforcement);
  std::vector<std::string> candidates;
  // An undeclared type has no ancestors either, so it ends up with no property checks. Hence a
  // result never carries both a closed level and property checks.
  if (declared) candidates.emplace_back(node_type);
  for (std::string& a : class_ancestors(store, node_type)) candidates.push_back(std::move(a));
  for (const std::string& cls : candidates) {
    auto it = store.classes.find(cls);
    if (it == store.classes.end()) continue;
    // The order here, own class before ancestors and required properties before types, decides
    // which violation of a node is found first.
    for (std::string_view facet : {kFacetRequiredProperties, kFacetPropertyTypes}) {
      const std::uint8_t level = judged_level(effective_level(it->second, facet));
      std::vector<std::string> names = class_facet_names(it->second, facet);
      if (level == kNotJudged || names.empty()) continue;
      // The check holds its own copy of the declaration, so the cached checks do not point into
      // the store. The facet is a view of a constant that lives as long as the program.
      out.checks.push_back(NodeCheck{cls, it->second, std::move(names), facet, level});
    }
  }
  return out;
}

namespace {

// The id as the title defaults to it: integers in plain decimal, other ids in
// their text form.
std::string id_text(const Value& id) {
  if (id.tag() == ValueTag::UniqueId) return std::to_string(std::get<UniqueId>(id.data()).value);
  if (const std::int64_t* n = id.as_int()) return std::to_string(*n);
  return value_to_text(id);
}

}  // namespace

std::optional<Value> gate_title(std::optional<Value> title, const Value& id, bool declared_title_field) {
  if (!title) return std::nullopt;
  // A node with id 42 and the title string "42" counts as untitled, even when its type declares a
  // title field.
  if (const std::string* text = title->as_string(); text && *text == id_text(id)) return std::nullopt;
  // Catches titles equal to the id without being its text, such as the integer 42 for id 42. A
  // declared title field keeps such a value.
  if (!declared_title_field && value_equals(*title, id)) return std::nullopt;
  return title;
}

std::optional<Value> check_node_against_ontology(const OntologyGateGraph& graph, std::uint32_t node,
                                                 std::string_view node_type, std::string_view name_in) {
  const std::string name =
      graph.resolve_field_alias ? graph.resolve_field_alias(node_type, name_in) : std::string(name_in);
  if (name == "id") return graph.node_id(node);
  if (name == "title") {
    const bool declared_title = graph.has_declared_title_field && graph.has_declared_title_field(node_type);
    return gate_title(graph.node_title ? graph.node_title(node) : std::nullopt, graph.node_id(node), declared_title);
  }
  // A stored property wins over the type name, so a node that stores its own "type" is judged on
  // that value.
  if (std::optional<Value> stored = graph.node_property(node, name)) return stored;
  if (name == "type" || name == "label" || name == "node_type") return Value(std::string(node_type));
  return std::nullopt;
}

// Null fails the required facet but passes the type facet, so an optional typed property may be
// missing. For a property declared "int", a Float64 value is a violation and an Int64 value is
// not.
bool class_requires_property(const std::map<std::string, std::string>& property_types, std::string_view facet,
                             std::string_view property, const std::optional<Value>& value) {
  const bool absent = !value || value->is_null();
  if (facet == kFacetRequiredProperties) return absent;
  if (absent) return false;
  auto it = property_types.find(std::string(property));
  if (it == property_types.end()) return false;
  return !required_properties_check(value->tag(), it->second);
}

OntologyFinding node_gate_violation(const NodeCheck& check, std::string_view node_type, std::string_view property) {
  const OntologyRule rule =
      check.facet == kFacetPropertyTypes ? OntologyRule::PropertyType : OntologyRule::RequiredProperty;
  // Stays empty when the class requires the property without giving it a type.
  std::string declared_type;
  if (auto it = check.decl.property_types.find(std::string(property)); it != check.decl.property_types.end()) {
    declared_type = it->second;
  }
  return OntologyFinding{std::string(node_type),
                         node_property_message(rule, node_type, property_rule_detail(rule, property, declared_type),
                                               check.class_name, check.level),
                         std::string(property), OntologyEntity::Node, rule};
}

void closed_labels_violation(std::uint8_t level, std::string_view node_type, OntologyFindingSink& sink) {
  if (level == kNotJudged) return;
  record_finding(sink, level,
                 OntologyFinding{std::string(node_type), closed_labels_message(node_type, level), std::nullopt,
                                 OntologyEntity::Node, OntologyRule::ClosedLabels},
                 1);
}

bool node_is_provisional(const OntologyGateGraph& graph, std::uint32_t node) {
  std::optional<Value> v = graph.node_property(node, "_provisional");
  const bool* b = v ? v->as_bool() : nullptr;
  return b && *b;
}

std::vector<std::uint32_t> take_gate_queue(std::vector<std::uint32_t>& queue) {
  // Emptying the queue while taking it keeps these nodes from being judged again in a later run.
  // Sorting makes the order of findings independent of the order of writes: 7, 3, 7 becomes 3, 7.
  std::vector<std::uint32_t> out = std::exchange(queue, {});
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Result<void> run_statement_ontology_gate(OntologyGateState& state, const OntologyGateGraph& graph,
                                         OntologyFindingSink& sink) {
  static const OntologyStore kEmptyStore{};
  const OntologyStore& store = state.ontology ? *state.ontology : kEmptyStore;

  if (!state.node_queue.empty()) {
    std::vector<std::uint32_t> nodes = take_gate_queue(state.node_queue);
    if (graph.prepare_for_reading) graph.prepare_for_reading();
    std::map<std::string, NodeTypeChecks, std::less<>> cache;
    for (std::uint32_t node : nodes) {
      // Also covers a sink that already held an error when the gate was called.
      if (sink.has_error()) break;
      std::optional<std::string> type = TESSEL_TRY(graph.node_type(node));
      if (!type) continue;
      auto it = cache.find(*type);
      if (it == cache.end()) it = cache.emplace(*type, check_required_properties(store, *type)).first;
      const NodeTypeChecks& checks = it->second;
      if (checks.nothing_to_judge()) continue;
      closed_labels_violation(checks.closed_level, *type, sink);
      // Comes after the closed-labels finding, so a provisional node is excused from property
      // checks but not from having an undeclared type.
      if (checks.checks.empty() || node_is_provisional(graph, node)) continue;
      for (const NodeCheck& check : checks.checks) {
        for (const std::string& name : check.names) {
          std::optional<Value> value = check_node_against_ontology(graph, node, *type, name);
          if (!class_requires_property(check.decl.property_types, check.facet, name, value)) continue;
          record_finding(sink, check.level, node_gate_violation(check, *type, name), 1);
          if (sink.has_error()) break;
        }
        // The inner break leaves only the loop over names; this one leaves the loop over checks,
        // and the test at the top of the node loop ends the rest.
        if (sink.has_error()) break;
      }
    }
    if (sink.has_error()) return ontology_violation_error(*sink.take_error());
  }
  // Reached even when no node was queued, since relationships may have been written alone.
  return run_relationship_phase(state, graph, sink);
}

}  // namespace tessel
