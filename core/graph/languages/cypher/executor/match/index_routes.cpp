#include "graph/languages/cypher/executor/match/index_routes.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

#include "datatypes/date.h"
#include "graph/dir_graph/disk_property_indexes.h"
#include "graph/dir_graph/labels.h"
#include "graph/dir_graph/type_id_index_entries.h"
#include "graph/features/temporal/valid_time_masks.h"
#include "graph/matching/filtering/value_equality.h"
#include "graph/ontology/node_gate.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/backend/node_record_reads.h"
#include "platform/fast_routes.h"

namespace tessel::cypher::exec {
namespace {

using RangeIndex = LayeredRangeIndex;
using Bound = RangeIndex::Bound;

// The values an equality test on one property asks for; none when the test
// is not an equality (or names a parameter that was not supplied).
std::optional<std::vector<Value>> equality_values(const QueryParameters& params, const PropertyPredicate& pred) {
  if (const auto* eq = pred.as<PropertyPredicate::Equals>()) return std::vector<Value>{eq->value};
  if (const auto* p = pred.as<PropertyPredicate::EqualsParam>()) {
    auto it = params.find(p->name);
    if (it == params.end()) return std::nullopt;
    return std::vector<Value>{it->second};
  }
  if (const auto* in = pred.as<PropertyPredicate::In>()) return in->set.values;
  return std::nullopt;
}

// The one integer an equality test asks for (literal or supplied
// parameter), when it lies where integers and floats agree exactly; else null.
const Value* single_integer_value(const QueryParameters& params, const PropertyPredicate& pred) {
  const Value* v = nullptr;
  if (const auto* eq = pred.as<PropertyPredicate::Equals>()) {
    v = &eq->value;
  } else if (const auto* p = pred.as<PropertyPredicate::EqualsParam>()) {
    auto it = params.find(p->name);
    if (it != params.end()) v = &it->second;
  }
  if (v == nullptr) return nullptr;
  const std::int64_t* i = v->as_int();
  constexpr std::int64_t kExact = std::int64_t{1} << 53;
  return i != nullptr && *i > -kExact && *i < kExact ? v : nullptr;
}

// Every stored key that loose equality may match to one of `values`; none
// when some value has no exact-key form.
std::optional<std::vector<Value>> lookup_keys(const std::vector<Value>& values) {
  std::vector<Value> keys;
  for (const Value& v : values) {
    if (v.is_null()) continue;  // null equals nothing
    auto equivalents = filtering::equality_lookup_keys(v);
    if (!equivalents) return std::nullopt;
    keys.insert(keys.end(), equivalents->begin(), equivalents->end());
  }
  return keys;
}

void sort_unique(std::vector<NodeIdx>& nodes) {
  std::sort(nodes.begin(), nodes.end());
  nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
}

// The numeric lanes of the value order (each variant sorts apart from the
// others), with the whole extent of each lane.
struct Lane {
  Value low;
  Value high;
};
std::vector<Lane> numeric_lanes() {
  return {Lane{Value(std::numeric_limits<std::int64_t>::min()), Value(std::numeric_limits<std::int64_t>::max())},
          Lane{Value(-std::numeric_limits<double>::infinity()), Value(std::numeric_limits<double>::quiet_NaN())}};
}
bool is_number(const Value& v) { return v.as_int() != nullptr || v.as_float() != nullptr; }
bool same_lane(const Value& a, const Value& b) { return a.data().index() == b.data().index(); }

struct OrderTest {
  std::optional<Value> lower, upper;
  bool lower_inclusive = true, upper_inclusive = true;
};
std::optional<OrderTest> order_test(const PropertyPredicate& pred) {
  if (const auto* p = pred.as<PropertyPredicate::GreaterThan>()) return OrderTest{p->value, std::nullopt, false, true};
  if (const auto* p = pred.as<PropertyPredicate::GreaterOrEqual>())
    return OrderTest{p->value, std::nullopt, true, true};
  if (const auto* p = pred.as<PropertyPredicate::LessThan>()) return OrderTest{std::nullopt, p->value, true, false};
  if (const auto* p = pred.as<PropertyPredicate::LessOrEqual>()) return OrderTest{std::nullopt, p->value, true, true};
  if (const auto* p = pred.as<PropertyPredicate::Range>())
    return OrderTest{p->lower, p->upper, p->lower_inclusive, p->upper_inclusive};
  return std::nullopt;
}

Bound bound_of(const std::optional<Value>& v, bool inclusive, const Value& lane_end) {
  if (!v) return Bound::included(lane_end);
  return inclusive ? Bound::included(*v) : Bound::excluded(*v);
}

// The candidates a range index names for an ordering test; none when the
// bounds are of a kind the index order cannot serve (only numbers and texts).
std::optional<std::vector<NodeIdx>> range_candidates(const RangeIndex& index, const OrderTest& t) {
  const Value& any = t.lower ? *t.lower : *t.upper;
  std::vector<NodeIdx> out;
  auto take = [&](const Bound& lo, const Bound& hi) {
    for (const auto& entry : index.range_entries(lo, hi))
      out.insert(out.end(), entry.second->begin(), entry.second->end());
  };
  if (is_number(any)) {
    if ((t.lower && !is_number(*t.lower)) || (t.upper && !is_number(*t.upper))) return std::nullopt;
    // Numbers compare across kinds: each lane is asked with the bounds of its
    // own kind, and in full otherwise; the map test then decides.
    for (const Lane& lane : numeric_lanes()) {
      const bool lower_here = t.lower && same_lane(*t.lower, lane.low);
      const bool upper_here = t.upper && same_lane(*t.upper, lane.low);
      take(lower_here ? bound_of(t.lower, t.lower_inclusive, lane.low) : Bound::included(lane.low),
           upper_here ? bound_of(t.upper, t.upper_inclusive, lane.high) : Bound::included(lane.high));
    }
    return out;
  }
  if (any.as_string() == nullptr) return std::nullopt;
  if ((t.lower && t.lower->as_string() == nullptr) || (t.upper && t.upper->as_string() == nullptr)) return std::nullopt;
  // A text that reads as a date or a timestamp also orders against stored
  // dates and timestamps, which the text range does not hold.
  auto reads_as_instant = [](const std::optional<Value>& v) {
    return v && (parse_date_text(*v->as_string()) || parse_timestamp_text(*v->as_string()));
  };
  if (reads_as_instant(t.lower) || reads_as_instant(t.upper)) return std::nullopt;
  take(t.lower ? bound_of(t.lower, t.lower_inclusive, any) : Bound::included(Value(std::string())),
       t.upper ? bound_of(t.upper, t.upper_inclusive, any) : Bound::unbounded());
  return out;  // an open upper end runs past the texts; the map test drops the rest
}

// The nodes a current persisted bundle holds under the keys, every key a
// text; none when no current bundle answers.
std::optional<std::vector<NodeIdx>> bundle_nodes_for_texts(const DirGraph& g, std::string_view type,
                                                           std::string_view property, const std::vector<Value>& keys) {
  auto bundle = disk::persisted_property_index(*g.disk_indexes, g, type, property);
  if (!bundle) return std::nullopt;
  std::vector<NodeIdx> out;
  for (const Value& k : keys) {
    std::vector<std::uint32_t> hits = (*bundle)->lookup_equal(*k.as_string());
    out.insert(out.end(), hits.begin(), hits.end());
  }
  return out;
}

// The nodes a persisted bundle of a disk graph holds under the keys; none
// when no current bundle answers, or when a key is not a text (the bundles
// hold texts only), or an empty title (a bundle enters a node with an empty
// title under its id).
std::optional<std::vector<NodeIdx>> persisted_candidates(const DirGraph& g, std::string_view type,
                                                         std::string_view property, const std::vector<Value>& keys) {
  if (g.disk_indexes == nullptr || property == "type" || property == "node_type" || property == "label")
    return std::nullopt;
  for (const Value& k : keys) {
    const std::string* text = k.as_string();
    if (text == nullptr || (text->empty() && property == "title")) return std::nullopt;
  }
  return bundle_nodes_for_texts(g, type, property, keys);
}

// The node of each id; under a valid-time mask, the version of it the mask
// shows (the id index names one version of an id that several rows share).
std::optional<std::vector<NodeIdx>> id_candidates(const DirGraph& g, std::string_view type,
                                                  const std::vector<Value>& keys, const temporal::ValidTimeMask* mask) {
  std::vector<NodeIdx> out;
  for (const Value& k : keys) {
    auto n = indexes::lookup_node_by_id(g, type, k);
    if (n && mask != nullptr) n = temporal::visible_version_by_id(g, *mask, type, *n);
    if (n) out.push_back(*n);
  }
  return out;
}

}  // namespace

bool has_property_index(const DirGraph& g, std::string_view type, std::string_view property) {
  const std::string_view resolved = resolve_field_alias(g, type, property);
  if (resolved == "id") return true;
  const std::pair<std::string, std::string> key{std::string(type), std::string(resolved)};
  return g.indexes.property.contains(key) || g.indexes.range.contains(key);
}

std::optional<std::vector<NodeIdx>> typed_index_candidates(const PatternMatcher& matcher, std::string_view type,
                                                           const PropertyMap& properties) {
  const DirGraph& g = *matcher.graph;
  const QueryParameters& params = *matcher.parameters;
  std::optional<std::vector<NodeIdx>> found;
  for (const auto& [name, pred] : properties) {
    if (const auto* in = pred.as<PropertyPredicate::In>(); in && in->set.values.empty()) return std::vector<NodeIdx>{};
    const std::string_view resolved = resolve_field_alias(g, type, name);
    // The type's name behind "label" and a point built from other fields are
    // in no index; the title behind "name" is, in the index of "name".
    if (resolved != "name" && node_answers_key(g, type, resolved)) continue;
    if (resolved == "id")
      if (const Value* one = single_integer_value(params, pred)) {
        // The id index keeps each number once under all its aliases, so one
        // probe answers every key an integer stands for.
        fast_routes::taken(fast_routes::Route::IdIndex);
        found.emplace();
        auto n = indexes::lookup_node_by_id(g, type, *one);
        if (n && matcher.mask != nullptr) n = temporal::visible_version_by_id(g, *matcher.mask, type, *n);
        if (n) found->push_back(*n);
        break;
      }
    const std::pair<std::string, std::string> key{std::string(type), std::string(resolved)};
    if (auto values = equality_values(params, pred)) {
      auto keys = lookup_keys(*values);
      if (!keys) continue;
      if (resolved == "id") {
        fast_routes::taken(fast_routes::Route::IdIndex);
        found = id_candidates(g, type, *keys, matcher.mask);
        break;
      }
      auto it = g.indexes.property.find(key);
      if (it == g.indexes.property.end()) {
        if (auto persisted = persisted_candidates(g, type, resolved, *keys)) {
          fast_routes::taken(fast_routes::Route::PropertyIndex);
          found = std::move(persisted);
          break;
        }
        continue;
      }
      std::vector<NodeIdx> out;
      for (const Value& k : *keys)
        if (const PostingList* list = it->second.lookup(k)) out.insert(out.end(), list->begin(), list->end());
      fast_routes::taken(fast_routes::Route::PropertyIndex);
      found = std::move(out);
      break;
    }
    if (auto test = order_test(pred)) {
      auto it = g.indexes.range.find(key);
      if (it == g.indexes.range.end()) continue;
      if (auto out = range_candidates(it->second, *test)) {
        fast_routes::taken(fast_routes::Route::RangeIndex);
        found = std::move(out);
        break;
      }
    }
  }
  if (!found) return std::nullopt;
  sort_unique(*found);
  std::vector<NodeIdx> kept;
  kept.reserve(found->size());
  for (NodeIdx n : *found) {
    auto node_type = storage::backend_node_type(g.backend, n);
    if (!node_type || *node_type != name_key(type)) continue;  // a stale or foreign posting
    if (node_matches_properties(g, params, n, properties)) kept.push_back(n);
  }
  return kept;
}

std::vector<IdProbe> typed_id_probes(const PatternMatcher& matcher, std::string_view type,
                                     std::span<const Value* const> values) {
  std::vector<IdProbe> out(values.size());
  const DirGraph& g = *matcher.graph;
  if (matcher.mask != nullptr || resolve_field_alias(g, type, "id") != "id") return out;
  constexpr std::int64_t kExact = std::int64_t{1} << 53;
  std::vector<const Value*> asked;
  std::vector<std::size_t> asked_at;
  asked.reserve(values.size());
  asked_at.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::int64_t* n = values[i] == nullptr ? nullptr : values[i]->as_int();
    if (n == nullptr || *n <= -kExact || *n >= kExact) continue;
    asked.push_back(values[i]);
    asked_at.push_back(i);
  }
  if (asked.empty()) return out;
  fast_routes::taken(fast_routes::Route::IdProbes);
  // The id index keeps each number once under all its aliases, so one probe
  // answers every key an integer stands for.
  std::vector<std::optional<NodeIdx>> found(asked.size());
  indexes::lookup_nodes_by_ids(g, type, asked, found);
  const InternedKey type_key = name_key(type);
  // A record of the type keeps its id in the type's column store (or in
  // itself): the store is looked up once for all of them.
  const storage::SharedColumnStore* shared_store = storage::column_store_for_type(g.backend, type_key);
  const storage::ColumnStore* store = shared_store == nullptr ? nullptr : shared_store->get();
  const bool on_disk = g.backend.innermost().disk() != nullptr;
  // Each node's slot is asked for this many probes ahead of its check.
  constexpr std::size_t kAhead = 8;
  for (std::size_t k = 0; k < std::min(kAhead, asked.size()); ++k)
    if (found[k]) storage::prefetch_node_record(g.backend, *found[k]);
  for (std::size_t k = 0; k < asked.size(); ++k) {
    if (k + kAhead < asked.size() && found[k + kAhead]) storage::prefetch_node_record(g.backend, *found[k + kAhead]);
    IdProbe& probe = out[asked_at[k]];
    probe.kind = IdProbe::Kind::Missing;
    if (!found[k]) continue;
    const NodeIdx n = *found[k];
    // A stale or foreign posting names no node of the type.
    const storage::NodeRecord* rec = storage::backend_node_record(g.backend, n);
    if (rec == nullptr) continue;
    const std::optional<InternedKey> node_type =
        on_disk ? storage::backend_node_type(g.backend, n) : std::optional<InternedKey>(rec->node_type);
    if (!node_type || *node_type != type_key) continue;
    const Value id = rec->node_type == type_key ? storage::node_record_id_in_store(store, *rec)
                                                : storage::node_record_id(g.backend, *rec);
    if (value_equals_tristate(id, *asked[k]) != Tri::True) continue;
    probe = IdProbe{IdProbe::Kind::Found, n};
  }
  return out;
}

std::optional<std::vector<NodeIdx>> id_route_candidates(const PatternMatcher& matcher, const PropertyMap& properties) {
  auto it = properties.find("id");
  if (it == properties.end()) return std::nullopt;
  const QueryParameters& params = *matcher.parameters;
  std::optional<std::vector<Value>> values;
  if (it->second.as<PropertyPredicate::Equals>() || it->second.as<PropertyPredicate::EqualsParam>())
    values = equality_values(params, it->second);
  if (!values) return std::nullopt;
  auto keys = lookup_keys(*values);
  if (!keys) return std::nullopt;
  fast_routes::taken(fast_routes::Route::IdRoute);
  const DirGraph& g = *matcher.graph;
  std::vector<NodeIdx> out;
  for (std::string_view type : g.type_index.type_names()) {
    if (auto part = id_candidates(g, type, *keys, matcher.mask)) out.insert(out.end(), part->begin(), part->end());
  }
  sort_unique(out);
  std::vector<NodeIdx> kept;
  for (NodeIdx n : out)
    if (node_matches_properties(g, params, n, properties)) kept.push_back(n);
  return kept;
}

namespace {

// Every stored key the WHERE's equality may find equal to `v` (numbers of
// every kind that compare equal, nothing for a null or a NaN); none when a
// stored value of another kind could equal it too (a text that reads as a
// date or an instant) or the value is of a kind no key form covers.
std::optional<std::vector<Value>> where_equality_keys(const Value& v) {
  constexpr std::int64_t kExact = std::int64_t{1} << 53;
  constexpr std::int64_t kMaxId = 4294967295;
  auto integral = [&](std::int64_t i) -> std::optional<std::vector<Value>> {
    if (i <= -kExact || i >= kExact) return std::nullopt;
    std::vector<Value> keys{Value(i), Value(static_cast<double>(i))};
    if (i >= 0 && i <= kMaxId) keys.emplace_back(UniqueId{static_cast<std::uint32_t>(i)});
    return keys;
  };
  switch (v.tag()) {
    case ValueTag::Null: return std::vector<Value>{};
    case ValueTag::Boolean: return std::vector<Value>{v};
    case ValueTag::String: {
      const std::string& text = *v.as_string();
      if (parse_date_text(text) || parse_timestamp_text(text)) return std::nullopt;
      return std::vector<Value>{v};
    }
    case ValueTag::Int64: return integral(*v.as_int());
    case ValueTag::UniqueId: return integral(std::int64_t{std::get<UniqueId>(v.data()).value});
    case ValueTag::Float64: {
      const double f = *v.as_float();
      if (std::isnan(f)) return std::vector<Value>{};
      if (std::isinf(f) || std::fabs(f) >= static_cast<double>(kExact)) return std::nullopt;
      if (std::trunc(f) != f) return std::vector<Value>{v};
      return integral(static_cast<std::int64_t>(f));
    }
    default: return std::nullopt;
  }
}

bool reads_node_type(std::string_view name) { return name == "type" || name == "node_type" || name == "label"; }

bool is_spatial_key(const DirGraph& g, std::string_view type, std::string_view name) {
  auto it = g.spatial_configs.find(std::string(type));
  if (it == g.spatial_configs.end()) return false;
  const SpatialConfig& s = it->second;
  if ((name == "location" && s.location) || (name == "geometry" && s.geometry)) return true;
  const std::string key(name);
  return s.points.contains(key) || s.shapes.contains(key);
}

}  // namespace

std::optional<std::vector<NodeIdx>> where_equality_index_nodes(const DirGraph& g, std::string_view type,
                                                               std::string_view property,
                                                               const std::vector<Value>& values) {
  if (g.pending_index_work) return std::nullopt;
  const std::string_view resolved = resolve_field_alias(g, type, property);
  // These names read the node type or a point or shape built from other
  // properties when nothing is stored under them; no index holds that.
  if (reads_node_type(resolved) || is_spatial_key(g, type, resolved)) return std::nullopt;
  std::vector<Value> keys;
  for (const Value& v : values) {
    auto equal = where_equality_keys(v);
    if (!equal) return std::nullopt;
    keys.insert(keys.end(), equal->begin(), equal->end());
  }
  // An index keeps each node under the value a property read gives, the
  // aliases resolved and `name` falling back to the title, under either
  // spelling of the name.
  auto it = g.indexes.property.find({std::string(type), std::string(resolved)});
  if (it == g.indexes.property.end()) it = g.indexes.property.find({std::string(type), std::string(property)});
  if (it != g.indexes.property.end()) {
    fast_routes::taken(fast_routes::Route::WhereEqualityIndex);
    std::vector<NodeIdx> out;
    for (const Value& k : keys)
      if (const PostingList* list = it->second.lookup(k)) out.insert(out.end(), list->begin(), list->end());
    return out;
  }
  if (g.disk_indexes == nullptr || resolved == "id") return std::nullopt;
  // A bundle holds texts only, and a node with an empty title under its id.
  for (const Value& k : keys)
    if (k.as_string() == nullptr || k.as_string()->empty()) return std::nullopt;
  return bundle_nodes_for_texts(g, type, resolved, keys);
}

namespace {

// `v.p = text`, `text = v.p` or `v.p STARTS WITH text`, the text a literal or
// a supplied parameter.
struct WhereTextTest {
  std::string variable;
  std::string property;
  std::vector<std::string> texts;  // any of them (one for = and STARTS WITH)
  bool prefix = false;
};

// Every value a text; none otherwise (a bundle holds texts only, so a number
// in the list could match a node the bundle does not hold).
std::optional<std::vector<std::string>> all_texts(const std::vector<Value>& values) {
  std::vector<std::string> out;
  for (const Value& v : values) {
    if (v.as_string() == nullptr) return std::nullopt;
    out.push_back(*v.as_string());
  }
  return out;
}

std::optional<std::string> text_operand(const Expression& e, const QueryParameters& params) {
  const Value* v = nullptr;
  if (const auto* lit = e.as<Expression::Literal>()) {
    v = &lit->value;
  } else if (const auto* p = e.as<Expression::Parameter>()) {
    auto it = params.find(p->name);
    if (it != params.end()) v = &it->second;
  }
  if (v == nullptr || v->as_string() == nullptr) return std::nullopt;
  return *v->as_string();
}

std::optional<std::pair<std::string, std::string>> accessed_property(const Expression& e) {
  const auto* p = e.as<Expression::PropertyAccess>();
  if (p == nullptr) return std::nullopt;
  return std::make_pair(p->variable, p->property);
}

// The text tests among the conjuncts of the top-level AND chain; OR, XOR and
// NOT are not entered.
void collect_where_text_tests(const Predicate& where, const QueryParameters& params, std::vector<WhereTextTest>& out) {
  if (const auto* both = where.as<Predicate::And>()) {
    collect_where_text_tests(*both->left, params, out);
    collect_where_text_tests(*both->right, params, out);
    return;
  }
  if (const auto* c = where.as<Predicate::Comparison>(); c && c->op == ComparisonOp::Equals) {
    auto access = accessed_property(*c->left);
    auto text = text_operand(*c->right, params);
    if (!access || !text) {
      access = accessed_property(*c->right);
      text = text_operand(*c->left, params);
    }
    if (access && text) out.push_back(WhereTextTest{access->first, access->second, {std::move(*text)}, false});
    return;
  }
  if (const auto* s = where.as<Predicate::StartsWith>()) {
    auto access = accessed_property(*s->expr);
    auto text = text_operand(*s->pattern, params);
    if (access && text) out.push_back(WhereTextTest{access->first, access->second, {std::move(*text)}, true});
    return;
  }
  // `v.p IN [texts]`, as written, folded into a literal set or as a parameter.
  std::optional<std::pair<std::string, std::string>> access;
  std::optional<std::vector<std::string>> texts;
  if (const auto* in = where.as<Predicate::In>()) {
    access = accessed_property(*in->expr);
    std::vector<Value> values;
    for (const Expression& item : in->list) {
      const auto* lit = item.as<Expression::Literal>();
      if (lit == nullptr) return;
      values.push_back(lit->value);
    }
    texts = all_texts(values);
  } else if (const auto* set = where.as<Predicate::InLiteralSet>()) {
    access = accessed_property(*set->expr);
    texts = all_texts(set->values.values);
  } else if (const auto* in_expr = where.as<Predicate::InExpression>()) {
    access = accessed_property(*in_expr->expr);
    if (const auto* p = in_expr->list_expr->as<Expression::Parameter>()) {
      auto it = params.find(p->name);
      if (it != params.end())
        if (const auto* list = it->second.as_list()) texts = all_texts(*list);
    }
  }
  if (access && texts) out.push_back(WhereTextTest{access->first, access->second, std::move(*texts), false});
}

}  // namespace

std::shared_ptr<const NamedCandidates> persisted_where_candidates(const DirGraph& g, const QueryParameters& params,
                                                                  const Pattern& pattern, const Predicate& where) {
  if (g.disk_indexes == nullptr) return nullptr;
  std::vector<WhereTextTest> tests;
  collect_where_text_tests(where, params, tests);
  NamedCandidates named;
  for (const WhereTextTest& t : tests) {
    // An empty text is no narrowing (a prefix) or meets the entries of empty
    // titles, which a bundle keeps under the node's id.
    if (std::any_of(t.texts.begin(), t.texts.end(), [](const std::string& text) { return text.empty(); })) continue;
    // A text that reads as a date or an instant equals stored dates and
    // timestamps too, which a bundle does not hold.
    if (!t.prefix && std::any_of(t.texts.begin(), t.texts.end(), [](const std::string& text) {
          return parse_date_text(text) || parse_timestamp_text(text);
        }))
      continue;
    const NodePattern* node = nullptr;
    for (const PatternElement& el : pattern.elements)
      if (const NodePattern* n = el.node(); n && n->variable == t.variable) node = n;
    if (node == nullptr || !node->node_type || node->alt_labels || !node->label_params.empty() ||
        secondary_label_members(g, name_key(*node->node_type)))
      continue;
    const std::string_view resolved = resolve_field_alias(g, *node->node_type, t.property);
    if (resolved == "id" || resolved == "type" || resolved == "node_type" || resolved == "label") continue;
    auto bundle = disk::persisted_property_index(*g.disk_indexes, g, *node->node_type, resolved);
    if (!bundle) continue;
    std::vector<NodeIdx> nodes;
    for (const std::string& text : t.texts) {
      std::vector<std::uint32_t> hits = t.prefix
                                            ? (*bundle)->lookup_prefix(text, std::numeric_limits<std::uint64_t>::max())
                                            : (*bundle)->lookup_equal(text);
      nodes.insert(nodes.end(), hits.begin(), hits.end());
    }
    sort_unique(nodes);
    auto same = std::find_if(named.begin(), named.end(), [&](const auto& entry) { return entry.first == t.variable; });
    if (same == named.end()) {
      named.emplace_back(t.variable, std::move(nodes));
    } else {  // both tests must hold: the nodes named by both
      std::vector<NodeIdx> both;
      std::set_intersection(same->second.begin(), same->second.end(), nodes.begin(), nodes.end(),
                            std::back_inserter(both));
      same->second = std::move(both);
    }
  }
  if (named.empty()) return nullptr;
  fast_routes::taken(fast_routes::Route::PersistedWhereBundle);
  return std::make_shared<const NamedCandidates>(std::move(named));
}

std::optional<std::vector<std::string>> closure_probe_types(const DirGraph& g, std::string_view label,
                                                            const std::vector<std::string>& keys) {
  auto managed = g.managed_labels.find(std::string(label));
  if (managed == g.managed_labels.end() || managed->second == ManagedLabelMode::Open) return std::nullopt;
  std::vector<std::string> classes;
  if (g.ontology.ontology) classes = class_with_descendants(*g.ontology.ontology, label);
  // The classes below the label in name order, then the label itself.
  if (!classes.empty()) classes.erase(classes.begin());
  classes.emplace_back(label);
  std::vector<std::string> types;
  for (std::string& c : classes) {
    auto bucket = g.type_index.nodes_of_type(c);
    if (bucket && bucket->size() > 0) types.push_back(std::move(c));
  }
  if (types.empty()) return std::nullopt;
  // An index a load left to build on first use counts as the index it is.
  auto indexed = [&](const std::string& t, const std::string& k) {
    if (has_property_index(g, t, k)) return true;
    if (!g.pending_index_work) return false;
    const std::pair<std::string, std::string> key{t, std::string(resolve_field_alias(g, t, k))};
    return std::find(g.property_index_keys.begin(), g.property_index_keys.end(), key) != g.property_index_keys.end() ||
           std::find(g.range_index_keys.begin(), g.range_index_keys.end(), key) != g.range_index_keys.end();
  };
  for (const std::string& t : types)
    for (const std::string& k : keys)
      if (k != "id" && k != "title" && !indexed(t, k)) return std::nullopt;
  return types;
}

namespace {

// Whether a global bundle of the property holds every node a pattern's test
// of it can pass: the property is read as itself by every node type (no
// type's id or title alias, no name a node answers in place of a stored
// value), or is "title", which every type reads as its title.
bool global_bundle_reads_as_pattern(const DirGraph& g, std::string_view name) {
  if (name == "title") return true;
  if (name == "id" || name == "name" || reads_node_type(name)) return false;
  for (const auto& entry : *g.id_field_aliases)
    if (entry.second == name) return false;
  for (const auto& entry : *g.title_field_aliases)
    if (entry.second == name) return false;
  for (const auto& entry : g.spatial_configs)
    if (is_spatial_key(g, entry.first, name)) return false;
  return true;
}

// The texts an equality of the map asks a bundle for: every key the test
// may find equal, all of them non-empty texts (a bundle holds no empty text,
// and no value of another kind); none otherwise.
std::optional<std::vector<std::string>> equality_texts(const QueryParameters& params, const PropertyPredicate& pred) {
  const Value* v = nullptr;
  if (const auto* eq = pred.as<PropertyPredicate::Equals>()) {
    v = &eq->value;
  } else if (const auto* p = pred.as<PropertyPredicate::EqualsParam>()) {
    auto it = params.find(p->name);
    if (it != params.end()) v = &it->second;
  }
  if (v == nullptr || v->as_string() == nullptr) return std::nullopt;
  auto keys = filtering::equality_lookup_keys(*v);
  if (!keys || keys->empty()) return std::nullopt;
  std::vector<std::string> out;
  for (const Value& k : *keys) {
    const std::string* text = k.as_string();
    if (text == nullptr || text->empty()) return std::nullopt;
    out.push_back(*text);
  }
  return out;
}

}  // namespace

std::optional<std::vector<NodeIdx>> global_index_candidates(const PatternMatcher& matcher, const std::string* type,
                                                            const PropertyMap& properties) {
  const DirGraph& g = *matcher.graph;
  if (g.disk_indexes == nullptr) return std::nullopt;
  const QueryParameters& params = *matcher.parameters;
  for (const auto& [name, pred] : properties) {
    if (!global_bundle_reads_as_pattern(g, name)) continue;
    const auto* prefix = pred.as<PropertyPredicate::StartsWith>();
    std::optional<std::vector<std::string>> texts;
    if (prefix == nullptr) {
      texts = equality_texts(params, pred);
      if (!texts) continue;
    } else if (prefix->text.empty()) {
      continue;  // every text starts with it
    }
    auto bundle = disk::global_property_index(*g.disk_indexes, g, name);
    if (!bundle) continue;
    std::vector<NodeIdx> found;
    if (prefix != nullptr) {
      found = (*bundle)->lookup_prefix(prefix->text, std::numeric_limits<std::uint64_t>::max());
    } else {
      for (const std::string& text : *texts) {
        std::vector<std::uint32_t> hits = (*bundle)->lookup_equal(text);
        found.insert(found.end(), hits.begin(), hits.end());
      }
    }
    fast_routes::taken(fast_routes::Route::GlobalIndex);
    sort_unique(found);
    const std::optional<InternedKey> type_key = type ? std::optional<InternedKey>(name_key(*type)) : std::nullopt;
    std::vector<NodeIdx> kept;
    for (NodeIdx n : found) {
      if (storage::backend_node_record(g.backend, n) == nullptr) continue;  // a vacant slot
      if (type_key) {
        auto node_type = storage::backend_node_type(g.backend, n);
        if (!node_type || *node_type != *type_key) continue;
      }
      if (node_matches_properties(g, params, n, properties)) kept.push_back(n);
    }
    return kept;
  }
  return std::nullopt;
}

}  // namespace tessel::cypher::exec
