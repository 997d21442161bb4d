// variable.key and expr.key: reading a key from a binding or from a value.
// Property access never fails; whatever cannot be found is Null.
#include <cstdlib>

#include "datatypes/date.h"
#include "datatypes/list_text.h"
#include "datatypes/prop_map.h"
#include "graph/languages/cypher/executor/expression/bindings.h"
#include "graph/languages/cypher/executor/expression/evaluate.h"
#include "graph/languages/cypher/executor/expression/relationship_keys.h"

namespace tessel::cypher::exec {
namespace {

// A null graph gives Null instead of failing, so the end ids of a relationship cannot be read
// without a reader, while its own id and type still can.
Value node_id_value(const GraphReader* graph, std::uint32_t node) { return graph ? graph->node_id(node) : Value(); }

Value relationship_property_by_name(const GraphReader* graph, const RelValue& rel, std::string_view key) {
  // A stored Null counts as no entry here: a relationship that stores Null under "type" still
  // answers its real type from the reserved keys.
  if (const Value* v = prop_map_get(rel.properties, key); v && !v->is_null()) return *v;
  return relationship_reserved_property(graph, key, rel.rel_type, rel.id, rel.start_id, rel.end_id);
}

// A node value carries its title under "title" and its type under "type";
// "name", "label" and "node_type" without an entry of their own read those,
// as the same keys of a node binding do.
Value node_value_property(const GraphReader* graph, const NodeValue& node, std::string_view key) {
  // Only the pointer is tested, so a stored Null is returned as it is and stops the fallbacks
  // below. Relationships treat a stored Null the other way.
  if (const Value* v = prop_map_get(node.properties, key)) return *v;
  std::string mapped(key);
  // The first label alone serves as the type. A node without labels resolves its aliases under an
  // empty type and skips the label fallback at the end.
  const std::string type = node.labels.empty() ? std::string() : node.labels.front();
  if (graph) {
    // Without a graph, mapped keeps the key itself, so the title and label fallbacks still work on
    // a node value read outside a graph.
    mapped = graph->resolve_field_alias(type, key);
    if (mapped != key)
      if (const Value* v = prop_map_get(node.properties, mapped)) return *v;
  }
  // This tests the resolved name, so a key whose alias resolves to "name" reaches the title as
  // well as "name" itself.
  if (mapped == "name")
    if (const Value* title = prop_map_get(node.properties, "title")) return *title;
  if ((mapped == "label" || mapped == "node_type" || mapped == "type") && !node.labels.empty()) return Value(type);
  return Value();
}

Value node_ref_property(const GraphReader* graph, std::uint32_t node, std::string_view key) {
  return graph ? graph->node_property(node, key) : Value();
}

// Months, days and seconds are separate parts and nothing carries between them; each derived key
// divides one part and drops the remainder. With 14 months, 40 days and 7260 seconds, years is 1,
// months still 14, hours 2 and minutes 121 (not 1).
Value duration_property(const Duration& d, std::string_view key) {
  if (key == "months") return Value(std::int64_t{d.months});
  if (key == "days") return Value(std::int64_t{d.days});
  if (key == "seconds") return Value(d.seconds);
  if (key == "years") return Value(std::int64_t{d.months / 12});
  if (key == "hours") return Value(d.seconds / 3600);
  if (key == "minutes") return Value(d.seconds / 60);
  return Value();
}

// An unknown key gives nullopt rather than Null because the callers differ: value_property turns
// it into Null, binding_property answers the point itself.
std::optional<Value> point_property_by_name(const Point& p, std::string_view key) {
  if (key == "x" || key == "lon" || key == "lng" || key == "long" || key == "longitude") return Value(p.lon);
  if (key == "y" || key == "lat" || key == "latitude") return Value(p.lat);
  return std::nullopt;
}

// The empty result means "not one of these three keys", which lets date_property and the text
// reader go on to their other rules.
std::optional<Value> year_month_day(Date date, std::string_view key) {
  CivilDate c = civil_from_date(date);
  if (key == "year") return Value(c.year);
  if (key == "month") return Value(std::int64_t{c.month});
  if (key == "day") return Value(std::int64_t{c.day});
  return std::nullopt;
}

Value date_property(Date date, std::string_view key) {
  if (auto v = year_month_day(date, key)) return *v;
  if (key == "dayOfYear") {
    CivilDate c = civil_from_date(date);
    // Counts from January 1 of the same year, with 1 added so that January 1 is day 1. For
    // 1970-02-01 the day number is 31 and January 1 is 0, giving 32.
    return Value(std::int64_t{date.days - days_from_civil(c.year, 1, 1) + 1});
  }
  if (key == "dayOfWeek") {
    // 1970-01-01 was a Thursday (4); Monday is 1.
    std::int64_t from_thursday = ((std::int64_t{date.days} % 7) + 7) % 7;
    // The +3 moves Monday to 0 before the final +1. Day 0 gives (0+3)%7+1 = 4, Thursday; day 4
    // gives 1, Monday. Day -1 first becomes 6 through the double modulo, then 3, Wednesday, so
    // dates before 1970 stay in the range 1 to 7.
    return Value((from_thursday + 3) % 7 + 1);
  }
  if (key == "epochSeconds") return Value(std::int64_t{date.days} * kSecondsPerDay);
  if (key == "hour" || key == "minute" || key == "second") return Value(std::int64_t{0});
  return Value();
}

// A datetime answers what its date answers, with the time of day in place of
// midnight: hour, minute and second, the fraction as millisecond,
// microsecond or nanosecond, and epochSeconds counting to the instant. A leap
// second (nanos past one second within second 59) reads as second 60.
Value timestamp_property(const Timestamp& ts, std::string_view key) {
  constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;
  const bool leap = ts.nanos >= kNanosPerSecond;
  // Folds a leap second's extra nanos back below one second, so the fraction keys stay in range.
  // With seconds 86399 and nanos 1250000000, nanos becomes 250000000: hour 23, minute 59, second
  // 60, millisecond 250.
  const std::uint32_t nanos = leap ? ts.nanos - kNanosPerSecond : ts.nanos;
  if (key == "hour") return Value(std::int64_t{ts.seconds / 3600});
  if (key == "minute") return Value(std::int64_t{ts.seconds / 60 % 60});
  if (key == "second") return Value(std::int64_t{ts.seconds % 60 + (leap ? 1 : 0)});
  if (key == "millisecond") return Value(std::int64_t{nanos / 1'000'000});
  // Each fraction key gives the whole fraction in its own unit, not the digits left over from the
  // coarser one: nanos 123456789 reads as millisecond 123, microsecond 123456 and nanosecond
  // 123456789.
  if (key == "microsecond") return Value(std::int64_t{nanos / 1'000});
  if (key == "nanosecond") return Value(std::int64_t{nanos});
  if (key == "epochSeconds") return Value(std::int64_t{ts.date.days} * kSecondsPerDay + ts.seconds);
  // Must come last: date_property would answer 0 for hour, minute and second, and midnight for
  // epochSeconds.
  return date_property(ts.date, key);
}

// The date-text rule of expr.key on a String.
Value string_property_of_text(const std::string& text, std::string_view key) {
  // Text answers only year, month and day, never a time of day. It is tried as a date first and as
  // a timestamp only when that fails, and a timestamp text containing a '.' gives no component.
  if (auto d = parse_date_text(text)) {
    if (auto v = year_month_day(*d, key)) return *v;
  } else if (auto ts = parse_timestamp_text(text); ts && text.find('.') == std::string::npos) {
    if (auto v = year_month_day(ts->date, key)) return *v;
  }
  // The brace must be the very first character here; binding_property also accepts white space
  // before it.
  if (!text.empty() && text.front() == '{') {
    if (auto v = map_text_property(text, key)) return *v;
  }
  return Value();
}

// Finds the first ':' outside quotes.
std::size_t key_separator(std::string_view item) {
  // Holds the open quote character, or 0 outside quotes, so a colon inside a quoted key is passed
  // over: in "a:b": 1 with its double quotes the result is index 5.
  char quote = 0;
  for (std::size_t i = 0; i < item.size(); ++i) {
    char c = item[i];
    if (quote) {
      // A backslash inside quotes also skips the next character, so an escaped quote does not end
      // the quoted part.
      if (c == '\\')
        ++i;
      else if (c == quote)
        quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == ':') {
      return i;
    }
  }
  return std::string_view::npos;
}

}  // namespace

Value relationship_reserved_property(const GraphReader* graph, std::string_view key, const std::string& type,
                                     std::uint32_t id, std::uint32_t start, std::uint32_t end) {
  // Callers look at stored properties first, so a relationship's own non-null "id" or "type"
  // property wins over these. Only the keys for the two ends need the graph.
  if (key == "id") return Value(std::int64_t{id});
  if (key == "type" || key == "connection_type") return Value(type);
  if (key == "start" || key == "start_id") return node_id_value(graph, start);
  if (key == "end" || key == "end_id") return node_id_value(graph, end);
  return Value();
}

std::optional<Value> GraphReader::relationship_property(std::uint32_t slot, std::string_view key,
                                                        std::string* type) const {
  auto rel = relationship_value(slot);
  if (!rel) return std::nullopt;
  // Filled as soon as the relationship is found, even if the key is not stored, so one read also
  // serves the reserved type keys. In the result, nullopt means no relationship in the slot, and
  // Null means the key is missing or stored as Null.
  if (type != nullptr) *type = rel->rel_type;
  const Value* v = prop_map_get(rel->properties, key);
  return v ? *v : Value();
}

std::optional<std::string> GraphReader::relationship_type_name(std::uint32_t slot) const {
  auto rel = relationship_value(slot);
  if (!rel) return std::nullopt;
  return std::move(rel->rel_type);
}

std::optional<std::vector<std::string>> GraphReader::node_labels(std::uint32_t node) const {
  auto value = node_value(node);
  // Keeps a missing node (nullopt) apart from a node without labels (an empty vector).
  if (!value) return std::nullopt;
  return std::move(value->labels);
}

std::optional<Value> map_text_property(std::string_view text, std::string_view key) {
  std::string_view t = trim_white_space(text);
  // The length test comes first because front and back need a non-empty view, and the substr below
  // subtracts 2 from the size.
  if (t.size() < 2 || t.front() != '{' || t.back() != '}') return std::nullopt;
  std::string_view inner = trim_white_space(t.substr(1, t.size() - 2));
  if (inner.empty()) return std::nullopt;
  for (std::string_view item : split_list_text_items(inner)) {
    std::size_t colon = key_separator(item);
    // An item without a separator is skipped and does not spoil the other entries. When a key
    // occurs twice, the first match is returned.
    if (colon == std::string_view::npos) continue;
    std::string_view k = trim_white_space(item.substr(0, colon));
    // The length test keeps a lone quote character from counting as both opening and closing
    // quote. Only the outer quotes are removed; escapes inside the key are compared as written.
    if (k.size() >= 2 && (k.front() == '\'' || k.front() == '"' || k.front() == '`') && k.back() == k.front())
      k = k.substr(1, k.size() - 2);
    if (k == key) return read_list_text_item(item.substr(colon + 1));
  }
  return std::nullopt;
}

namespace {

// The rule for expr.key: whatever has no such component is Null. binding_property is looser for a
// bound variable, where scalars, lists, and points or texts without the key answer themselves.
Value value_property(const GraphReader* graph, const Value& value, std::string_view key) {
  switch (value.tag()) {
    case ValueTag::Map: {
      const Value* v = prop_map_get(*value.as_map(), key);
      return v ? *v : Value();
    }
    case ValueTag::Node: return node_value_property(graph, *value.as_node(), key);
    case ValueTag::NodeRef: return node_ref_property(graph, std::get<NodeRef>(value.data()).index, key);
    case ValueTag::Relationship: return relationship_property_by_name(graph, *value.as_rel(), key);
    case ValueTag::Date: return date_property(std::get<Date>(value.data()), key);
    case ValueTag::Timestamp: return timestamp_property(std::get<Timestamp>(value.data()), key);
    case ValueTag::Duration: return duration_property(std::get<Duration>(value.data()), key);
    case ValueTag::Point: return point_property_by_name(std::get<Point>(value.data()), key).value_or(Value());
    case ValueTag::String: return string_property_of_text(*value.as_string(), key);
    default: return Value();
  }
}

}  // namespace

Value property_of_value(const ExecutionContext& ctx, const Value& value, std::string_view key) {
  return value_property(ctx.graph, value, key);
}

Value evaluate_property_access(const ExecutionContext& ctx, std::string_view variable, std::string_view key,
                               const BindingRow& row) {
  return binding_property(ctx.graph, ctx.identity_registry.get(), variable, key, row);
}

Value binding_property(const GraphReader* graph, const IdentityRegistry* registry, std::string_view variable,
                       std::string_view key, const BindingRow& row) {
  // Lookup order matters when a row binds one name under several kinds: node first, then
  // relationship, path and value. The first kind found decides, and a key missing there does not
  // move on to the next.
  if (auto node = row_node(row, variable)) return node_ref_property(graph, *node, key);
  if (const RelationshipBinding* b = row_edge(row, variable)) {
    // Checked before the slot is read, so a binding that fails it answers Null for every key, its
    // id included.
    if (!identity_matches_registry(registry, b->edge, b->identity)) return Value();
    std::string type;
    if (graph) {
      // Only the reserved type keys need the type's name.
      const bool wants_type = key == "type" || key == "connection_type";
      // A vacant slot, a missing key and a stored Null all fall through to the reserved keys. For
      // keys other than the type keys, type stays empty there, which does no harm because only
      // those keys read it.
      if (auto v = graph->relationship_property(b->edge, key, wants_type ? &type : nullptr); v && !v->is_null())
        return std::move(*v);
    }
    return relationship_reserved_property(graph, key, type, b->edge, b->endpoints.source, b->endpoints.target);
  }
  if (const PathBinding* p = row_path(row, variable)) {
    // Only a fixed-length path answers its hop count; a variable-length one gives Null for these
    // keys too.
    if (!p->var_length && (key == "hops" || key == "length")) return Value(static_cast<std::int64_t>(p->hop_count));
    return Value();
  }
  const Value* bound = row_value(row, variable);
  if (!bound) return Value();
  const Value& v = *bound;
  switch (v.tag()) {
    case ValueTag::Node:
    case ValueTag::NodeRef:
    case ValueTag::Relationship:
    case ValueTag::Map:
    case ValueTag::Duration: return value_property(graph, v, key);
    // A date or a datetime answers every component alike, bound to a name or not.
    case ValueTag::Date: return date_property(std::get<Date>(v.data()), key);
    case ValueTag::Timestamp: return timestamp_property(std::get<Timestamp>(v.data()), key);
    // A key the point does not know answers the whole point, unlike the same key on a point
    // expression, which is Null.
    case ValueTag::Point: return point_property_by_name(std::get<Point>(v.data()), key).value_or(v);
    case ValueTag::String: {
      std::string_view text = *v.as_string();
      std::size_t first = text.find_first_not_of(" \t\r\n");
      if (first != std::string_view::npos && text[first] == '{') {
        if (auto entry = map_text_property(text, key)) return *entry;
      }
      // Text that is no map, or a map text without the key, answers the whole text. Date texts are
      // not taken apart here: a variable bound to '2024-03-05' answers that text for "year".
      return v;
    }
    case ValueTag::Null: return Value();
    default: return v;  // scalars, lists and paths answer themselves
  }
}

}  // namespace tessel::cypher::exec
