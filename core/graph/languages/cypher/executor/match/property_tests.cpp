/*
 * Decides whether a stored node or relationship satisfies the tests of a pattern. Property maps
 * are judged in two values, where a null or absent value fails unless the test allows null;
 * relationship filters are judged in three, and only True lets a relationship through. Node tests
 * resolve the name for the node's type, then read the id, the title or the stored value, and last
 * what the node answers from itself. ColumnEdgeFilter runs the same filters over typed columns: it
 * mirrors the predicate as a tree of tests holding their own memo and batch buffers, and goes back
 * to the relationship's record where a column has no answer.
 */
#include "graph/languages/cypher/executor/match/property_tests.h"

#include <cmath>

#include "graph/languages/cypher/executor/expression/relationship_keys.h"
#include "graph/languages/cypher/executor/match/dir_graph_reader.h"
#include "graph/languages/cypher/executor/match/relationship_columns.h"
#include "graph/languages/cypher/planner/conditions.h"
#include "graph/storage/backend/graph_backend.h"

namespace tessel::cypher::exec {
namespace {

// Incomparable is ruled out before accept is asked, because the inclusive tests are written as
// "not Less" and "not Greater" and would otherwise let an incomparable pair pass.
bool ordered(const Value& value, const Value& bound, bool (*accept)(ConditionOrder)) {
  ConditionOrder order = compare_value_to_condition(value, bound);
  return order != ConditionOrder::Incomparable && accept(order);
}

std::string type_name_of(const DirGraph& g, const storage::EdgeRecord& rec) {
  auto name = interned_name(g, rec.connection_type.value);
  return name ? std::string(*name) : std::string();
}

// The fallback pair 0, 0 looks like a real pair of ends, so a caller should already know that the
// edge exists; edge_passes_property_map finds the record first.
std::pair<std::uint32_t, std::uint32_t> ends_of(const DirGraph& g, std::uint32_t edge) {
  auto ends = storage::edge_endpoints_by_index(g.backend, edge);
  return ends ? std::pair<std::uint32_t, std::uint32_t>{ends->first, ends->second}
              : std::pair<std::uint32_t, std::uint32_t>{0, 0};
}

// Only a True comparison counts. A member that compares as Unknown is passed over and later
// members are still tried, and an empty set matches nothing.
bool in_members(const Value& value, const MembershipSet& set) {
  for (const Value& member : set.values)
    if (value_equals_tristate(value, member) == Tri::True) return true;
  return false;
}

}  // namespace

bool condition_matches_value(const QueryParameters& params, const Value* value, const PropertyPredicate& pred) {
  // NullOr has to be handled ahead of the null check below, which would reject the very values it
  // admits. For a value that is present the inner test decides alone.
  if (const auto* null_or = pred.as<PropertyPredicate::NullOr>()) {
    if (value == nullptr || value->is_null()) return true;
    return condition_matches_value(params, value, *null_or->inner);
  }
  // Past this point the value is present and not null, so the arms below can use it without
  // checking again.
  if (value == nullptr || value->is_null()) return false;
  const Value& v = *value;
  return std::visit(
      [&](const auto& p) -> bool {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, PropertyPredicate::Equals>) {
          return value_equals_tristate(v, p.value) == Tri::True;
        } else if constexpr (std::is_same_v<P, PropertyPredicate::EqualsParam>) {
          auto it = params.find(p.name);
          return it != params.end() && value_equals_tristate(v, it->second) == Tri::True;
        } else if constexpr (std::is_same_v<P, PropertyPredicate::In>) {
          return in_members(v, p.set);
        } else if constexpr (std::is_same_v<P, PropertyPredicate::GreaterThan>) {
          return ordered(v, p.value, [](ConditionOrder o) { return o == ConditionOrder::Greater; });
        } else if constexpr (std::is_same_v<P, PropertyPredicate::GreaterOrEqual>) {
          return ordered(v, p.value, [](ConditionOrder o) { return o != ConditionOrder::Less; });
        } else if constexpr (std::is_same_v<P, PropertyPredicate::LessThan>) {
          return ordered(v, p.value, [](ConditionOrder o) { return o == ConditionOrder::Less; });
        } else if constexpr (std::is_same_v<P, PropertyPredicate::LessOrEqual>) {
          return ordered(v, p.value, [](ConditionOrder o) { return o != ConditionOrder::Greater; });
        } else if constexpr (std::is_same_v<P, PropertyPredicate::Range>) {
          // Each bound is compared once and both must be comparable. With a lower bound of 3
          // inclusive and an upper bound of 7 exclusive, 3 passes because lo is Equal and
          // lower_inclusive is set, while 7 fails because hi is Equal and upper_inclusive is not.
          ConditionOrder lo = compare_value_to_condition(v, p.lower);
          ConditionOrder hi = compare_value_to_condition(v, p.upper);
          if (lo == ConditionOrder::Incomparable || hi == ConditionOrder::Incomparable) return false;
          bool lower_ok = lo == ConditionOrder::Greater || (p.lower_inclusive && lo == ConditionOrder::Equal);
          bool upper_ok = hi == ConditionOrder::Less || (p.upper_inclusive && hi == ConditionOrder::Equal);
          return lower_ok && upper_ok;
        } else if constexpr (std::is_same_v<P, PropertyPredicate::StartsWith>) {
          const std::string* s = v.as_string();
          return s != nullptr && s->starts_with(p.text);
        } else if constexpr (std::is_same_v<P, PropertyPredicate::Contains>) {
          const std::string* s = v.as_string();
          return s != nullptr && s->find(p.text) != std::string::npos;
        } else if constexpr (std::is_same_v<P, PropertyPredicate::EndsWith>) {
          const std::string* s = v.as_string();
          return s != nullptr && s->ends_with(p.text);
        } else {
          // EqualsVar, EqualsNodeProp, EqualsExpr: resolved against the row
          // before matching; unresolved they match nothing.
          return false;
        }
      },
      pred.data);
}

bool node_answers_key(const DirGraph& g, std::string_view type, std::string_view resolved) {
  // These four names are answered for any type, so they are settled before the type's spatial
  // configuration is looked up.
  if (resolved == "name" || resolved == "label" || resolved == "type" || resolved == "node_type") return true;
  auto it = g.spatial_configs.find(std::string(type));
  if (it == g.spatial_configs.end()) return false;
  const SpatialConfig& s = it->second;
  // The two fixed spatial names count only when the type configures them. If it does not, they are
  // still tried below as names of configured points and shapes, like any other key.
  if ((resolved == "location" && s.location) || (resolved == "geometry" && s.geometry)) return true;
  const std::string key(resolved);
  return s.points.contains(key) || s.shapes.contains(key);
}

namespace {

// A stored value of the resolved key, or what the node answers in its place
// when it stores none (the title behind "name", the type's name behind
// "label", a point built from the type's spatial fields): the value n.key
// gives.
std::optional<Value> with_node_answers(const DirGraph& g, std::uint32_t node, std::string_view type,
                                       std::string_view name, std::string_view resolved, std::optional<Value> stored) {
  // A stored value that is not null wins over what the node would answer. A stored Null does not,
  // and is treated here like a missing value.
  if ((stored && !stored->is_null()) || !node_answers_key(g, type, resolved)) return stored;
  // The reader is given the name as the pattern wrote it, not the resolved key, since it applies
  // the type's aliases itself.
  Value answered = DirGraphReader(g).node_property(node, name);
  // Returning stored here keeps the difference between a stored Null and no value at all, although
  // condition_matches_value treats both alike.
  if (answered.is_null()) return stored;
  return answered;
}

}  // namespace

std::optional<Value> node_pattern_property(const DirGraph& g, std::uint32_t node, std::string_view name) {
  const storage::NodeRecord* rec = storage::backend_node_record(g.backend, node);
  if (rec == nullptr) return std::nullopt;
  auto type = interned_name(g, rec->node_type.value);
  if (!type) return std::nullopt;
  // The alias is resolved before the id and title checks, so a name that resolves to either is
  // read from its own place and never looked up among the stored properties.
  std::string_view resolved = resolve_field_alias(g, *type, name);
  if (resolved == "id") return storage::backend_node_id(g.backend, node);
  if (resolved == "title") return storage::backend_node_title(g.backend, node);
  return with_node_answers(g, node, *type, name, resolved,
                           storage::node_property_by_index(g.backend, node, name_key(resolved)));
}

// Reads each name by the same steps as node_pattern_property, but resolves the node and its type
// once for the whole map. The first failing test ends the loop, and an empty map passes for any
// node that exists and has a named type. A change to how one of the two functions reads a name has
// to be made in the other as well.
bool node_matches_properties(const DirGraph& g, const QueryParameters& params, std::uint32_t node,
                             const PropertyMap& properties) {
  storage::NodeRecord scratch;
  auto view = storage::resolve_node_view_into(g.backend, node, scratch);
  if (!view) return false;
  auto type = interned_name(g, view->record->node_type.value);
  if (!type) return false;
  for (const auto& [name, pred] : properties) {
    std::string_view resolved = resolve_field_alias(g, *type, name);
    std::optional<Value> value;
    if (resolved == "id") {
      value = storage::backend_node_id(g.backend, node);
    } else if (resolved == "title") {
      value = storage::backend_node_title(g.backend, node);
    } else {
      const InternedKey key = name_key(resolved);
      // A text tested for equality with a text is judged where the store
      // keeps it, byte for byte as two texts compare; any other cell (a
      // date read from a text among them) takes the value.
      const std::string* wanted = nullptr;
      if (view->store != nullptr) {
        if (const auto* equals = pred.as<PropertyPredicate::Equals>()) {
          wanted = equals->value.as_string();
        } else if (const auto* named = pred.as<PropertyPredicate::EqualsParam>()) {
          // A missing parameter leaves wanted null, so the test takes the general path below,
          // where condition_matches_value fails it.
          if (auto it = params.find(named->name); it != params.end()) wanted = it->second.as_string();
        }
      }
      if (wanted != nullptr) {
        const storage::StoreText text = storage::column_store_get_str(*view->store, view->row, key);
        if (text.kind == storage::StoreText::Kind::Borrowed || text.kind == storage::StoreText::Kind::Owned) {
          // For an owned text the view points into the local text object, so no second copy is
          // made, but held must not be used after that object is gone.
          const std::string_view held = text.kind == storage::StoreText::Kind::Borrowed ? text.borrowed : text.owned;
          if (held != *wanted) return false;
          // Skipping the general path changes nothing here: a stored text is not null, so
          // with_node_answers would have handed it back as it is.
          continue;
        }
      }
      value = with_node_answers(g, node, *type, name, resolved, storage::node_get_property(*view, key));
    }
    if (!condition_matches_value(params, value ? &*value : nullptr, pred)) return false;
  }
  return true;
}

namespace {

Tri compare_edge_property(const Value& v, EdgeCompareOp op, const Value& bound) {
  // Null on either side gives Unknown for each operator, Ne included, so a null is neither equal
  // nor unequal to anything.
  if (v.is_null() || bound.is_null()) return Tri::Unknown;
  auto text_test = [&](auto test) {
    const std::string* s = v.as_string();
    const std::string* t = bound.as_string();
    // A side that is not a text gives Unknown and not False. The difference shows under Not: False
    // would turn into True and let the relationship pass, while Unknown stays Unknown and does
    // not.
    if (s == nullptr || t == nullptr) return Tri::Unknown;
    return tri_of(test(*s, *t));
  };
  switch (op) {
    case EdgeCompareOp::Eq: return value_equals_tristate(v, bound);
    case EdgeCompareOp::Ne: return tri_not(value_equals_tristate(v, bound));
    case EdgeCompareOp::Gt: return condition_gt(v, bound);
    case EdgeCompareOp::Ge: return condition_ge(v, bound);
    case EdgeCompareOp::Lt: return condition_lt(v, bound);
    case EdgeCompareOp::Le: return condition_le(v, bound);
    case EdgeCompareOp::StartsWith:
      return text_test([](const std::string& s, const std::string& t) { return s.starts_with(t); });
    case EdgeCompareOp::Contains:
      return text_test([](const std::string& s, const std::string& t) { return s.find(t) != std::string::npos; });
    case EdgeCompareOp::EndsWith:
      return text_test([](const std::string& s, const std::string& t) { return s.ends_with(t); });
  }
  return Tri::Unknown;
}

// The filter over one relationship's record and ends, the record read in
// place for every test of the filter: a stored value is compared where it
// lies, not copied out first.
Tri relationship_filter_on(const EdgePredicate& pred, const storage::EdgeRecord& rec, std::uint32_t source,
                           std::uint32_t target, bool peer_is_source) {
  // The first non-null value stored under the key, as
  // storage::backend_edge_property finds it; null when there is none.
  auto stored = [&rec](const std::string& prop) -> const Value* {
    const InternedKey key = name_key(prop);
    for (const auto& [k, v] : rec.properties)
      if (k == key && !v.is_null()) return &v;
    return nullptr;
  };
  return std::visit(
      [&](const auto& p) -> Tri {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, EdgePredicate::True>) {
          return Tri::True;
        } else if constexpr (std::is_same_v<P, EdgePredicate::False>) {
          return Tri::False;
        } else if constexpr (std::is_same_v<P, EdgePredicate::TypeIn>) {
          // An empty type list matches no relationship, since the loop never runs.
          for (auto key : p.types)
            if (key == rec.connection_type) return Tri::True;
          return Tri::False;
        } else if constexpr (std::is_same_v<P, EdgePredicate::Property>) {
          const Value* v = stored(p.prop);
          // A missing property is Unknown, so for a relationship without w both r.w > 1 and its
          // negation fail to pass.
          if (v == nullptr) return Tri::Unknown;
          return compare_edge_property(*v, p.op, p.value);
        } else if constexpr (std::is_same_v<P, EdgePredicate::PropertyIsNull>) {
          // A stored Null reads as null, as r.prop does.
          return tri_of(stored(p.prop) == nullptr);
        } else if constexpr (std::is_same_v<P, EdgePredicate::StartNodeIsPeer>) {
          // On a loop both ends are the same node, so the peer is the start and the end at once,
          // whichever way the walk went.
          return tri_of(peer_is_source || source == target);
        } else if constexpr (std::is_same_v<P, EdgePredicate::EndNodeIsPeer>) {
          return tri_of(!peer_is_source || source == target);
        } else if constexpr (std::is_same_v<P, EdgePredicate::StartNodeIs>) {
          return tri_of(source == p.node);
        } else if constexpr (std::is_same_v<P, EdgePredicate::EndNodeIs>) {
          return tri_of(target == p.node);
        } else if constexpr (std::is_same_v<P, EdgePredicate::And>) {
          // True leaves the other operand of tri_and unchanged, so it is the starting value, and
          // an And without items is True. The Or below starts from False for the same reason.
          Tri acc = Tri::True;
          for (const auto& item : p.items)
            acc = tri_and(acc, relationship_filter_on(item, rec, source, target, peer_is_source));
          return acc;
        } else if constexpr (std::is_same_v<P, EdgePredicate::Or>) {
          Tri acc = Tri::False;
          for (const auto& item : p.items)
            acc = tri_or(acc, relationship_filter_on(item, rec, source, target, peer_is_source));
          return acc;
        } else {
          // The alternative left is Not, which holds a single operand behind a pointer.
          return tri_not(relationship_filter_on(*p.operand, rec, source, target, peer_is_source));
        }
      },
      pred.data);
}

}  // namespace

Tri evaluate_relationship_filter(const DirGraph& g, const EdgePredicate& pred, std::uint32_t edge,
                                 bool peer_is_source) {
  const storage::EdgeRecord* rec = storage::backend_edge_record(g.backend, edge);
  auto ends = storage::edge_endpoints_by_index(g.backend, edge);
  // The missing record is answered before the tree is visited. If False came from a leaf instead,
  // a Not above it would turn it into True and a relationship that does not exist would pass.
  if (rec == nullptr || !ends) return Tri::False;
  return relationship_filter_on(pred, *rec, ends->first, ends->second, peer_is_source);
}

ColumnEdgeFilter::ColumnEdgeFilter(const DirGraph& g, const RelEdgeFilter& filter)
    : g_(g), filter_(filter), root_(compile(filter.predicate)) {}

// Builds one Test per predicate node, operands in the predicate's order. The tests point into the
// caller's predicate and do not copy it, so it must stay in place and unchanged while the filter
// is used. Each node gets its own memo, so two tests of one property with different bounds never
// share verdicts.
ColumnEdgeFilter::Test ColumnEdgeFilter::compile(const EdgePredicate& pred) {
  Test t;
  t.pred = &pred;
  if (const auto* a = std::get_if<EdgePredicate::And>(&pred.data))
    for (const EdgePredicate& item : a->items) t.items.push_back(compile(item));
  if (const auto* o = std::get_if<EdgePredicate::Or>(&pred.data))
    for (const EdgePredicate& item : o->items) t.items.push_back(compile(item));
  // A Not gets exactly one item, which is why test can read items[0] without checking.
  if (const auto* n = std::get_if<EdgePredicate::Not>(&pred.data)) t.items.push_back(compile(*n->operand));
  return t;
}

bool ColumnEdgeFilter::operator()(std::uint32_t edge, bool reversed) {
  const storage::EdgeRecord* rec = storage::backend_edge_record(g_.backend, edge);
  auto ends = storage::edge_endpoints_by_index(g_.backend, edge);
  if (rec == nullptr || !ends) return false;
  // Walking forward from a source-anchored filter, the peer is the target.
  const bool side = reversed != (filter_.anchor == FilterAnchor::Target);
  return test(root_, *rec, edge, ends->first, ends->second, side) == Tri::True;
}

// Decides one relationship by walking the compiled tree. Property tests look for the column of
// this relationship's own type, so one filter can serve relationships of mixed types; the other
// leaves need only the record and its ends.
Tri ColumnEdgeFilter::test(Test& t, const storage::EdgeRecord& rec, std::uint32_t edge, std::uint32_t source,
                           std::uint32_t target, bool peer_is_source) {
  using Cell = RelationshipColumn::Cell;
  const EdgePredicate& pred = *t.pred;
  if (const auto* p = std::get_if<EdgePredicate::Property>(&pred.data)) {
    const std::uint64_t type = rec.connection_type.value;
    if (const RelationshipColumn* column = relationship_column(g_, type, p->prop)) {
      switch (column->cell(edge)) {
        case Cell::Null: return Tri::Unknown;
        // The number is boxed so that it is compared by the same rules as a value read from the
        // record.
        case Cell::Int: return compare_edge_property(Value(column->int_at(edge)), p->op, p->value);
        case Cell::Float: return compare_edge_property(Value(column->float_at(edge)), p->op, p->value);
        case Cell::Text: return text_verdict(t, *column, edge, p->op, p->value);
        // Leaves the switch only, so the test goes on to the record read below, just as it does
        // when there is no column.
        case Cell::Other: break;
      }
    }
    return relationship_filter_on(pred, rec, source, target, peer_is_source);
  }
  if (const auto* p = std::get_if<EdgePredicate::PropertyIsNull>(&pred.data)) {
    if (const RelationshipColumn* column = relationship_column(g_, rec.connection_type.value, p->prop)) {
      const Cell cell = column->cell(edge);
      // Null and the typed cells settle the question from the column. Other does not say what is
      // stored, so the record has to be read.
      if (cell != Cell::Other) return tri_of(cell == Cell::Null);
    }
    return relationship_filter_on(pred, rec, source, target, peer_is_source);
  }
  if (std::holds_alternative<EdgePredicate::And>(pred.data)) {
    Tri acc = Tri::True;
    // The recursion goes through t.items and not the predicate's own items, because the memos live
    // in the compiled tests.
    for (Test& item : t.items) acc = tri_and(acc, test(item, rec, edge, source, target, peer_is_source));
    return acc;
  }
  if (std::holds_alternative<EdgePredicate::Or>(pred.data)) {
    Tri acc = Tri::False;
    for (Test& item : t.items) acc = tri_or(acc, test(item, rec, edge, source, target, peer_is_source));
    return acc;
  }
  if (std::holds_alternative<EdgePredicate::Not>(pred.data))
    return tri_not(test(t.items[0], rec, edge, source, target, peer_is_source));
  return relationship_filter_on(pred, rec, source, target, peer_is_source);
}

Tri ColumnEdgeFilter::text_verdict(Test& t, const RelationshipColumn& column, std::uint32_t edge, EdgeCompareOp op,
                                   const Value& bound) {
  // The memo is indexed by text number, which has meaning only within one column, so it is cleared
  // when the type or the number of texts changes. Relationships whose types alternate therefore
  // give correct answers but rebuild the memo at each change. The property, operator and bound are
  // not part of the check, since they are fixed for a given Test.
  if (t.memo_type != column.type || t.memo.size() != column.texts.size()) {
    t.memo_type = column.type;
    t.memo.assign(column.texts.size(), 0);
  }
  const std::uint32_t text = column.text_at(edge);
  // The shift by one keeps 0 free to mean "not known": a Tri whose number is 0 is stored as 1, and
  // one whose number is 1 is stored as 2 and read back as 1. If a thousand relationships share one
  // text, the comparison runs once.
  if (t.memo[text] == 0)
    t.memo[text] =
        static_cast<std::uint8_t>(1 + static_cast<int>(compare_edge_property(column.texts[text], op, bound)));
  return static_cast<Tri>(t.memo[text] - 1);
}

namespace {

// `v op bound` for a number of the bound's own kind, as compare_edge_property
// decides it on Value(v): two numbers that do not order (a NaN) are unequal
// and in no order; the text tests do not apply to numbers.
template <class T>
Tri same_kind_order(T v, EdgeCompareOp op, T bound) {
  if constexpr (std::is_floating_point_v<T>)
    if (std::isnan(v) || std::isnan(bound)) return tri_of(op == EdgeCompareOp::Ne);
  switch (op) {
    case EdgeCompareOp::Eq: return tri_of(v == bound);
    case EdgeCompareOp::Ne: return tri_of(v != bound);
    case EdgeCompareOp::Gt: return tri_of(v > bound);
    case EdgeCompareOp::Ge: return tri_of(v >= bound);
    case EdgeCompareOp::Lt: return tri_of(v < bound);
    case EdgeCompareOp::Le: return tri_of(v <= bound);
    default: return Tri::Unknown;
  }
}

}  // namespace

// Runs the whole tree over the batch, then reads the root's verdicts. Verdicts of True, Unknown
// and False become 1, 0 and 0. The caller's vector is resized and fully overwritten, and reversed
// needs an entry for each edge.
void ColumnEdgeFilter::passes(std::span<const std::uint32_t> edges, std::span<const std::uint8_t> reversed,
                              std::uint64_t type, std::vector<std::uint8_t>& pass) {
  gone_.assign(edges.size(), 0);
  test_batch(root_, edges, reversed, type, gone_);
  pass.resize(edges.size());
  // The gone mark is needed beside the verdict: a relationship without a record is answered False
  // at a leaf, and a Not above that leaf would make it True.
  for (std::size_t i = 0; i < edges.size(); ++i) pass[i] = gone_[i] == 0 && root_.batch[i] == Tri::True;
}

// Works from the leaves up: each operand judges the whole batch into its own buffer, and the
// parent then combines the buffers entry by entry. Separate buffers let the recursion run while
// out still refers to the parent's.
void ColumnEdgeFilter::test_batch(Test& t, std::span<const std::uint32_t> edges, std::span<const std::uint8_t> reversed,
                                  std::uint64_t type, std::vector<std::uint8_t>& gone) {
  using Cell = RelationshipColumn::Cell;
  const std::size_t n = edges.size();
  std::vector<Tri>& out = t.batch;
  // Resizing keeps verdicts of an earlier batch, so each path below has to write all n entries.
  out.resize(n);
  // The test of one relationship as operator() runs it (`stored`: a cell
  // the column does not hold, read from the stored properties).
  auto one = [&](std::size_t i, bool stored) {
    const storage::EdgeRecord* rec = storage::backend_edge_record(g_.backend, edges[i]);
    auto ends = storage::edge_endpoints_by_index(g_.backend, edges[i]);
    if (rec == nullptr || !ends) {
      gone[i] = 1;
      return Tri::False;
    }
    // With a source anchor the side equals reversed; with a target anchor it is the opposite. For
    // a reversed walk and a target anchor, true != true gives false, so the peer is the target.
    const bool side = (reversed[i] != 0) != (filter_.anchor == FilterAnchor::Target);
    // The caller has already seen that the column does not hold this cell, so going through test
    // would only look it up a second time before reaching the same function.
    if (stored) return relationship_filter_on(*t.pred, *rec, ends->first, ends->second, side);
    return test(t, *rec, edges[i], ends->first, ends->second, side);
  };
  const EdgePredicate& pred = *t.pred;
  const bool junction = std::holds_alternative<EdgePredicate::And>(pred.data) ||
                        std::holds_alternative<EdgePredicate::Or>(pred.data) ||
                        std::holds_alternative<EdgePredicate::Not>(pred.data);
  if (junction) {
    const bool is_and = std::holds_alternative<EdgePredicate::And>(pred.data);
    const bool is_not = std::holds_alternative<EdgePredicate::Not>(pred.data);
    // These are the starting values that And and Or need. For a Not the fill has no effect, since
    // its single item overwrites each entry.
    std::fill(out.begin(), out.end(), is_and ? Tri::True : Tri::False);
    for (Test& item : t.items) {
      test_batch(item, edges, reversed, type, gone);
      // Under And, operand verdicts of True, Unknown and False, True combine to False, Unknown, so
      // neither of the two relationships passes.
      for (std::size_t i = 0; i < n; ++i)
        out[i] = is_not   ? tri_not(item.batch[i])
                 : is_and ? tri_and(out[i], item.batch[i])
                          : tri_or(out[i], item.batch[i]);
    }
    return;
  }
  const auto* p = std::get_if<EdgePredicate::Property>(&pred.data);
  const auto* is_null = std::get_if<EdgePredicate::PropertyIsNull>(&pred.data);
  // The column is fetched once, for the batch's type, and asked about each edge in it. That is why
  // edges of another type must not be mixed in.
  const RelationshipColumn* column = p != nullptr         ? relationship_column(g_, type, p->prop)
                                     : is_null != nullptr ? relationship_column(g_, type, is_null->prop)
                                                          : nullptr;
  // Covers property tests whose column is not there as well as leaves that never use one, such as
  // type and endpoint tests. Each relationship is then judged singly.
  if (column == nullptr) {
    for (std::size_t i = 0; i < n; ++i) out[i] = one(i, false);
    return;
  }
  if (is_null != nullptr) {
    for (std::size_t i = 0; i < n; ++i) {
      const Cell cell = column->cell(edges[i]);
      out[i] = cell == Cell::Other ? one(i, true) : tri_of(cell == Cell::Null);
    }
    return;
  }
  // From here p is set: a column was found and the null test has returned. Each pointer is null
  // when the bound is of another kind, and that decides below between the unboxed and the boxed
  // comparison.
  const std::int64_t* int_bound = p->value.as_int();
  const double* float_bound = p->value.as_float();
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t edge = edges[i];
    switch (column->cell(edge)) {
      case Cell::Null: out[i] = Tri::Unknown; break;
      case Cell::Int:
        // An integer cell and an integer bound are compared as 64-bit integers, so
        // 9007199254740993 and 9007199254740992 stay distinct, though as doubles they would be
        // equal. A bound of another kind goes through the general comparison.
        out[i] = int_bound != nullptr ? same_kind_order(column->int_at(edge), p->op, *int_bound)
                                      : compare_edge_property(Value(column->int_at(edge)), p->op, p->value);
        break;
      case Cell::Float:
        out[i] = float_bound != nullptr ? same_kind_order(column->float_at(edge), p->op, *float_bound)
                                        : compare_edge_property(Value(column->float_at(edge)), p->op, p->value);
        break;
      // Uses the same memo as operator(), so verdicts found in one batch serve later batches and
      // single calls on the same type.
      case Cell::Text: out[i] = text_verdict(t, *column, edge, p->op, p->value); break;
      case Cell::Other: out[i] = one(i, true); break;
    }
  }
}

bool edge_passes_filter(const DirGraph& g, const QueryParameters& params, const EdgePattern& pattern,
                        std::uint32_t edge, bool reversed) {
  if (pattern.edge_filter) {
    // Walking forward from a source-anchored filter, the peer is the target.
    bool side = reversed != (pattern.edge_filter->anchor == FilterAnchor::Target);
    if (evaluate_relationship_filter(g, pattern.edge_filter->predicate, edge, side) != Tri::True) return false;
  }
  // Runs only once the filter has passed. A pattern with neither filter nor map passes without the
  // record being read.
  return edge_passes_property_map(g, params, pattern, edge);
}

bool edge_passes_property_map(const DirGraph& g, const QueryParameters& params, const EdgePattern& pattern,
                              std::uint32_t edge) {
  // Without a map the answer is true even for an edge that has no record, while a map with entries
  // fails such an edge. A caller that needs the edge to exist has to check that itself.
  if (pattern.properties && !pattern.properties->empty()) {
    const storage::EdgeRecord* rec = storage::backend_edge_record(g.backend, edge);
    if (rec == nullptr) return false;
    const DirGraphReader reader(g);
    for (const auto& [name, pred] : *pattern.properties) {
      const tessel::InternedKey key = name_key(name);
      const Value* found = nullptr;
      for (const auto& [k, v] : rec->properties)
        if (k == key) {
          // The search stops at the first entry under the key, even a null one; a null then gives
          // way to the relationship's own answer below, if it has one.
          found = &v;
          break;
        }
      // Nothing stored under a key the relationship answers from itself (its
      // id, type or ends): the map tests what r.key gives, as WHERE does.
      std::optional<Value> answered;
      if ((found == nullptr || found->is_null()) && relationship_answers_key(name)) {
        const auto [start, end] = ends_of(g, edge);
        answered = relationship_reserved_property(&reader, name, type_name_of(g, *rec), edge, start, end);
        // found now points into answered, which is declared outside this block so that it lives
        // until the test below has run. The dereference relies on relationship_reserved_property
        // giving a value for each key that relationship_answers_key accepts.
        if (!answered->is_null()) found = &*answered;
      }
      if (found == nullptr) {
        if (!pred.as<PropertyPredicate::NullOr>()) return false;
        continue;
      }
      if (!condition_matches_value(params, found, pred)) return false;
    }
  }
  return true;
}

// The views point at the keys of the map, so they are valid only while it is alive and unchanged.
// Names come back as written, with no alias resolved, in the map's own order. For a map with k
// equal to 7 and age greater than 3, only k is returned.
std::vector<std::string_view> equality_property_names(const QueryParameters& params, const PropertyMap& properties) {
  std::vector<std::string_view> names;
  for (const auto& [name, pred] : properties) {
    if (pred.as<PropertyPredicate::Equals>()) {
      names.push_back(name);
    } else if (const auto* p = pred.as<PropertyPredicate::EqualsParam>()) {
      // Without a supplied value there is nothing to look up in an index, so the name is left out.
      if (params.contains(p->name)) names.push_back(name);
    }
  }
  return names;
}

}  // namespace tessel::cypher::exec
