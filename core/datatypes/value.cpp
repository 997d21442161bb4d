/*
 * Gives tagged values one order, one equality and one hash, and adds list indexing and two walks
 * over nested values. Ordering, equality and hashing each switch on the tag and recurse through
 * nodes, relationships, paths, lists and maps. The three have to agree: values that compare as
 * equivalent must be equal and hash alike, which is why NaN, signed zero and null maps are treated
 * the same way in each. A change to the parts that one of them reads must be made in the other two
 * as well.
 */
#include "datatypes/value.h"

#include <bit>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "datatypes/bit_mix.h"
#include "datatypes/list_text.h"
#include "datatypes/prop_map.h"
#include "datatypes/relationship_order.h"

namespace tessel {
namespace {

// Rank of each tag in the order of values, indexed by tag.
constexpr int kRank[kValueTagCount] = {
    2,   // UniqueId
    3,   // Int64
    4,   // Float64
    5,   // String
    1,   // Boolean
    6,   // DateTime
    8,   // Point
    0,   // Null
    9,   // NodeRef
    7,   // Duration
    12,  // Node
    13,  // Relationship
    14,  // Path
    10,  // List
    11,  // Map
    15,  // Timestamp
};

// Indexed by tag like kRank, so both tables must follow the order of the enum. If the tag count
// grew without new entries, the last tag would silently get rank 0, the rank of Null, and an empty
// name.
constexpr std::string_view kTypeNames[kValueTagCount] = {
    "UniqueId", "Int64",    "Float64", "String",       "Boolean", "DateTime", "Point", "Null",
    "NodeRef",  "Duration", "Node",    "Relationship", "Path",    "List",     "Map",   "Timestamp",
};

int rank_of(ValueTag tag) { return kRank[static_cast<int>(tag)]; }

// Needs nothing but operator<, and treats two values as equivalent when neither is less. That is
// wrong for NaN, so floats go through compare_floats.
template <class T>
std::weak_ordering three_way(const T& a, const T& b) {
  if (a < b) return std::weak_ordering::less;
  if (b < a) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;
}

// NaN is the greatest number and equals NaN; -0.0 equals 0.0.
std::weak_ordering compare_floats(double a, double b) {
  const bool a_nan = std::isnan(a);
  const bool b_nan = std::isnan(b);
  // NaN is settled before the plain comparison, where it would be neither less nor greater than
  // any number and so equivalent to all of them, which would break sorting.
  if (a_nan || b_nan) {
    if (a_nan && b_nan) return std::weak_ordering::equivalent;
    return a_nan ? std::weak_ordering::greater : std::weak_ordering::less;
  }
  return three_way(a, b);
}

// Must hold exactly when compare_floats says equivalent. The first test already makes -0.0 equal
// to 0.0.
bool floats_equal(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

std::weak_ordering compare_text(std::string_view a, std::string_view b) {
  int c = a.compare(b);  // bytewise as unsigned bytes; a prefix sorts first
  return c < 0 ? std::weak_ordering::less : c > 0 ? std::weak_ordering::greater : std::weak_ordering::equivalent;
}

// A null map reads as an empty one, so the two compare equal and hash alike. The static vector
// keeps the returned reference valid.
const std::vector<PropEntry>& entries_of(const SharedPropMap& map) {
  static const std::vector<PropEntry> kEmpty;
  return map ? map->entries : kEmpty;
}

// Goes entry by entry in stored order, key first and then value, and a map that is a prefix of the
// other sorts first. {a: 1} comes before {a: 1, b: 0}, which comes before {a: 2}. Two maps with
// the same entries in different positions would not be equivalent.
std::weak_ordering compare_maps(const SharedPropMap& a, const SharedPropMap& b) {
  if (a == b) return std::weak_ordering::equivalent;
  const auto& ea = entries_of(a);
  const auto& eb = entries_of(b);
  const std::size_t n = std::min(ea.size(), eb.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto c = compare_text(ea[i].first, eb[i].first); c != 0) return c;
    if (auto c = compare_values(ea[i].second, eb[i].second); c != 0) return c;
  }
  return three_way(ea.size(), eb.size());
}

bool maps_equal(const SharedPropMap& a, const SharedPropMap& b) {
  // Skipping the walk for a shared map is sound because each value equals itself here, even NaN.
  if (a == b) return true;
  const auto& ea = entries_of(a);
  const auto& eb = entries_of(b);
  if (ea.size() != eb.size()) return false;
  for (std::size_t i = 0; i < ea.size(); ++i) {
    if (ea[i].first != eb[i].first || !value_equals(ea[i].second, eb[i].second)) return false;
  }
  return true;
}

// The id decides first, then the labels in stored order, then the number of labels, and the
// properties last.
std::weak_ordering compare_nodes(const NodeValue& a, const NodeValue& b) {
  if (auto c = three_way(a.id, b.id); c != 0) return c;
  const std::size_t n = std::min(a.labels.size(), b.labels.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto c = compare_text(a.labels[i], b.labels[i]); c != 0) return c;
  }
  if (auto c = three_way(a.labels.size(), b.labels.size()); c != 0) return c;
  return compare_maps(a.properties, b.properties);
}

bool nodes_equal(const NodeValue& a, const NodeValue& b) {
  return a.id == b.id && a.labels == b.labels && maps_equal(a.properties, b.properties);
}

// The incarnation is left out here, in compare_relationship_values and in the hash, so two copies
// of a relationship that differ in nothing else count as the same.
bool rels_equal(const RelValue& a, const RelValue& b) {
  return a.id == b.id && a.start_id == b.start_id && a.end_id == b.end_id && a.rel_type == b.rel_type &&
         maps_equal(a.properties, b.properties);
}

// Lexicographic order: the first differing pair decides, and length matters only when one sequence
// is a prefix of the other. [1, 2] sorts before [1, 2, 0], and that before [1, 3].
template <class T, class Cmp>
std::weak_ordering compare_sequences(const std::vector<T>& a, const std::vector<T>& b, Cmp cmp) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto c = cmp(a[i], b[i]); c != 0) return c;
  }
  return three_way(a.size(), b.size());
}

template <class T, class Eq>
bool sequences_equal(const std::vector<T>& a, const std::vector<T>& b, Eq eq) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!eq(a[i], b[i])) return false;
  }
  return true;
}

// All nodes are compared before any relationship, so a path whose nodes are a prefix of the
// other's sorts first whatever its relationships are.
std::weak_ordering compare_paths(const PathValue& a, const PathValue& b) {
  if (auto c = compare_sequences(a.nodes, b.nodes, compare_nodes); c != 0) return c;
  return compare_sequences(a.rels, b.rels, compare_relationship_values);
}

std::weak_ordering compare_points(const Point& a, const Point& b) {
  if (auto c = compare_floats(a.lat, b.lat); c != 0) return c;
  return compare_floats(a.lon, b.lon);
}

// The fields are compared as stored, with no conversion between units: 1 month sorts after 0
// months and 40 days, because months decide first.
std::weak_ordering compare_durations(const Duration& a, const Duration& b) {
  if (auto c = three_way(a.months, b.months); c != 0) return c;
  if (auto c = three_way(a.days, b.days); c != 0) return c;
  return three_way(a.seconds, b.seconds);
}

// Calls value_contains_node_ref for each entry, which calls back here for nested maps, so the
// search reaches any depth.
bool map_contains_node_ref(const SharedPropMap& map) {
  for (const auto& [key, v] : entries_of(map)) {
    if (value_contains_node_ref(v)) return true;
  }
  return false;
}

// Feeds the parts of a value into a 64-bit state: first the variant's tag,
// then the payload, so values of different variants feed different inputs.
class ValueHasher {
 public:
  void feed(std::uint64_t word) {
    // The old state goes into each step, so the order of the words matters: feeding 1 then 2 takes
    // a different course from 2 then 1.
    state_ = (state_ ^ mix_bits(word)) * 0x9E3779B97F4A7C15ULL;
    state_ ^= state_ >> 29;
  }
  // Floats as their bits after folding every NaN into one and -0.0 into 0.0.
  void feed_float(double v) {
    if (std::isnan(v)) {
      feed(0x7FF8000000000000ULL);
    } else {
      // The test v == 0 also holds for -0.0, whose sign bit would otherwise give equal values
      // different hashes.
      feed(std::bit_cast<std::uint64_t>(v == 0 ? 0.0 : v));
    }
  }
  // Text as its bytes and a terminator that no UTF-8 text holds.
  void feed_text(std::string_view text) {
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, text.data() + i, 8);
      feed(word);
    }
    // The tail is fed even when the length is a multiple of 8, and its unused bytes are zero. For
    // "abc" the marker is shifted by 24 bits; for eight bytes the tail is the bare 0xFF. The
    // remainder is at most 7, so the shift stays within 56 bits.
    std::uint64_t tail = 0;
    if (i < text.size()) std::memcpy(&tail, text.data() + i, text.size() - i);
    feed(tail ^ (std::uint64_t{0xFF} << (8 * (text.size() - i))));
  }
  void feed_map(const SharedPropMap& map) {
    const auto& entries = entries_of(map);
    // The count goes in before the entries, so that a map's end is fixed and its last entries
    // cannot be taken for whatever is fed next.
    feed(entries.size());
    for (const auto& [key, v] : entries) {
      feed_text(key);
      feed_value(v);
    }
  }
  void feed_node(const NodeValue& n) {
    feed(n.id);
    feed(n.labels.size());
    for (const std::string& label : n.labels) feed_text(label);
    feed_map(n.properties);
  }
  void feed_rel(const RelValue& r) {
    feed(r.id);
    feed(r.start_id);
    feed(r.end_id);
    feed_text(r.rel_type);
    feed_map(r.properties);
  }
  void feed_value(const Value& value);

  std::uint64_t finish() const { return mix_bits(state_); }

 private:
  std::uint64_t state_ = 0x243F6A8885A308D3ULL;
};

void ValueHasher::feed_value(const Value& value) {
  feed(static_cast<std::uint64_t>(value.tag()));
  const Value::Data& d = value.data();
  switch (value.tag()) {
    case ValueTag::UniqueId: feed(std::get<UniqueId>(d).value); return;
    case ValueTag::Int64: feed(static_cast<std::uint64_t>(std::get<std::int64_t>(d))); return;
    case ValueTag::Float64: feed_float(std::get<double>(d)); return;
    case ValueTag::String: feed_text(std::get<std::string>(d)); return;
    case ValueTag::Boolean: feed(std::get<bool>(d) ? 1 : 0); return;
    case ValueTag::Date: feed(static_cast<std::uint64_t>(std::get<Date>(d).days)); return;
    case ValueTag::Point:
      feed_float(std::get<Point>(d).lat);
      feed_float(std::get<Point>(d).lon);
      return;
    case ValueTag::Null: return;
    case ValueTag::NodeRef: feed(std::get<NodeRef>(d).index); return;
    case ValueTag::Duration: {
      const Duration& dur = std::get<Duration>(d);
      feed(static_cast<std::uint64_t>(dur.months));
      feed(static_cast<std::uint64_t>(dur.days));
      feed(static_cast<std::uint64_t>(dur.seconds));
      return;
    }
    case ValueTag::Node: feed_node(*value.as_node()); return;
    case ValueTag::Relationship: feed_rel(*value.as_rel()); return;
    case ValueTag::Path: {
      const PathValue& p = *value.as_path();
      feed(p.nodes.size());
      for (const NodeValue& n : p.nodes) feed_node(n);
      feed(p.rels.size());
      for (const RelValue& r : p.rels) feed_rel(r);
      return;
    }
    case ValueTag::List: {
      const ValueList& list = *value.as_list();
      // The size keeps nested lists apart: without it and the tags, [[1], [2]] and [[1, 2]] would
      // feed the same numbers.
      feed(list.size());
      for (const Value& v : list) feed_value(v);
      return;
    }
    case ValueTag::Map: feed_map(std::get<SharedPropMap>(d)); return;
    case ValueTag::Timestamp: {
      const Timestamp& t = std::get<Timestamp>(d);
      feed(static_cast<std::uint64_t>(t.date.days));
      // Packs both fields into one word, seconds in the high half and nanos in the low: 1 second
      // and 5 nanos give 0x100000005.
      feed((std::uint64_t{t.seconds} << 32) | t.nanos);
      return;
    }
  }
}

}  // namespace

// Meant to go with value_equals: whatever that treats as equal has to feed the same words here. An
// Int64 1 and a Float64 1.0 feed different tags, in line with their being unequal.
std::size_t value_hash(const Value& value) {
  ValueHasher h;
  h.feed_value(value);
  return static_cast<std::size_t>(h.finish());
}

std::string_view builtin_value_type_name(ValueTag tag) {
  // The unsigned cast turns a negative tag into a large number, so one test catches both ends and
  // the table is not read out of bounds.
  const auto i = static_cast<unsigned>(tag);
  return i < static_cast<unsigned>(kValueTagCount) ? kTypeNames[i] : std::string_view("Unknown");
}

// Compares the identity fields and the type name before the properties, which may need a deep
// walk. Paths use this same order for their relationships.
std::weak_ordering compare_relationship_values(const RelValue& a, const RelValue& b) {
  if (auto c = three_way(a.id, b.id); c != 0) return c;
  if (auto c = three_way(a.start_id, b.start_id); c != 0) return c;
  if (auto c = three_way(a.end_id, b.end_id); c != 0) return c;
  if (auto c = compare_text(a.rel_type, b.rel_type); c != 0) return c;
  return compare_maps(a.properties, b.properties);
}

std::weak_ordering compare_values(const Value& a, const Value& b) {
  // Different tags are ordered by rank alone, without numeric conversion: Int64 5 sorts before
  // Float64 1.0 because rank 3 is below rank 4. After this line both sides hold the same variant,
  // which the std::get calls below rely on.
  if (a.tag() != b.tag()) return three_way(rank_of(a.tag()), rank_of(b.tag()));
  const Value::Data& x = a.data();
  const Value::Data& y = b.data();
  switch (a.tag()) {
    case ValueTag::UniqueId: return three_way(std::get<UniqueId>(x).value, std::get<UniqueId>(y).value);
    case ValueTag::Int64: return three_way(std::get<std::int64_t>(x), std::get<std::int64_t>(y));
    case ValueTag::Float64: return compare_floats(std::get<double>(x), std::get<double>(y));
    case ValueTag::String: return compare_text(std::get<std::string>(x), std::get<std::string>(y));
    case ValueTag::Boolean: return three_way(std::get<bool>(x), std::get<bool>(y));
    case ValueTag::Date: return three_way(std::get<Date>(x).days, std::get<Date>(y).days);
    case ValueTag::Point: return compare_points(std::get<Point>(x), std::get<Point>(y));
    case ValueTag::Null: return std::weak_ordering::equivalent;
    case ValueTag::NodeRef: return three_way(std::get<NodeRef>(x).index, std::get<NodeRef>(y).index);
    case ValueTag::Duration: return compare_durations(std::get<Duration>(x), std::get<Duration>(y));
    case ValueTag::Node: return compare_nodes(*a.as_node(), *b.as_node());
    case ValueTag::Relationship: return compare_relationship_values(*a.as_rel(), *b.as_rel());
    case ValueTag::Path: return compare_paths(*a.as_path(), *b.as_path());
    case ValueTag::List: return compare_sequences(*a.as_list(), *b.as_list(), compare_values);
    case ValueTag::Map: return compare_maps(std::get<SharedPropMap>(x), std::get<SharedPropMap>(y));
    case ValueTag::Timestamp: {
      const Timestamp& s = std::get<Timestamp>(x);
      const Timestamp& t = std::get<Timestamp>(y);
      if (auto c = three_way(s.date.days, t.date.days); c != 0) return c;
      if (auto c = three_way(s.seconds, t.seconds); c != 0) return c;
      return three_way(s.nanos, t.nanos);
    }
  }
  return std::weak_ordering::equivalent;
}

// Structural equality, with a plain yes or no even for null: null equals null and NaN equals NaN.
// Values of different tags are unequal, whatever their contents.
bool value_equals(const Value& a, const Value& b) {
  if (a.tag() != b.tag()) return false;
  const Value::Data& x = a.data();
  const Value::Data& y = b.data();
  switch (a.tag()) {
    case ValueTag::UniqueId: return std::get<UniqueId>(x) == std::get<UniqueId>(y);
    case ValueTag::Int64: return std::get<std::int64_t>(x) == std::get<std::int64_t>(y);
    case ValueTag::Float64: return floats_equal(std::get<double>(x), std::get<double>(y));
    case ValueTag::String: return std::get<std::string>(x) == std::get<std::string>(y);
    case ValueTag::Boolean: return std::get<bool>(x) == std::get<bool>(y);
    case ValueTag::Date: return std::get<Date>(x) == std::get<Date>(y);
    case ValueTag::Point: {
      const Point& p = std::get<Point>(x);
      const Point& q = std::get<Point>(y);
      return floats_equal(p.lat, q.lat) && floats_equal(p.lon, q.lon);
    }
    case ValueTag::Null: return true;
    case ValueTag::NodeRef: return std::get<NodeRef>(x) == std::get<NodeRef>(y);
    case ValueTag::Duration: return std::get<Duration>(x) == std::get<Duration>(y);
    case ValueTag::Node: return nodes_equal(*a.as_node(), *b.as_node());
    case ValueTag::Relationship: return rels_equal(*a.as_rel(), *b.as_rel());
    case ValueTag::Path: {
      const PathValue& p = *a.as_path();
      const PathValue& q = *b.as_path();
      // Equal nodes and equal relationships are both required, and a difference in length settles
      // either sequence before its elements are looked at.
      return sequences_equal(p.nodes, q.nodes, nodes_equal) && sequences_equal(p.rels, q.rels, rels_equal);
    }
    case ValueTag::List: return sequences_equal(*a.as_list(), *b.as_list(), value_equals);
    case ValueTag::Map: return maps_equal(std::get<SharedPropMap>(x), std::get<SharedPropMap>(y));
    case ValueTag::Timestamp: return std::get<Timestamp>(x) == std::get<Timestamp>(y);
  }
  return false;
}

// A null container gives null, and a string is accepted if read_list_text can read it as a list.
// Other containers give an error, while an index out of range gives null.
MessageOr<Value> list_index_value(const Value& container, std::int64_t index) {
  const ValueList* list = container.as_list();
  // Owns the list read from a string; list then points into it, so it has to live until the
  // element is returned.
  std::optional<ValueList> read;
  if (list == nullptr) {
    if (container.is_null()) return Value::null();
    if (const std::string* text = container.as_string()) {
      read = read_list_text(*text);
      list = read ? &*read : nullptr;
    }
    if (list == nullptr) {
      return fail_text(fmt::format("A list index expects a list, got {}", builtin_value_type_name(container)));
    }
  }
  const auto length = static_cast<std::int64_t>(list->size());
  // A negative index counts from the end. With length 3, -1 becomes 2 and -3 becomes 0, while -4
  // becomes -1 and falls to the range test below. The sum cannot overflow, since it adds a length
  // to a negative number.
  const std::int64_t at = index < 0 ? index + length : index;
  if (at < 0 || at >= length) return Value::null();
  // The list read from text is a local, so its element can be moved out; the container's own list
  // is const and its element is copied.
  if (read) return std::move((*read)[static_cast<std::size_t>(at)]);
  return (*list)[static_cast<std::size_t>(at)];
}

// Stops at the first reference found. A Node value is not itself a reference, so just its
// properties are searched, and the same goes for relationships and for the parts of a path.
bool value_contains_node_ref(const Value& value) {
  switch (value.tag()) {
    case ValueTag::NodeRef: return true;
    case ValueTag::Node: return map_contains_node_ref(value.as_node()->properties);
    case ValueTag::Relationship: return map_contains_node_ref(value.as_rel()->properties);
    case ValueTag::Path: {
      const PathValue& p = *value.as_path();
      for (const NodeValue& n : p.nodes) {
        if (map_contains_node_ref(n.properties)) return true;
      }
      for (const RelValue& r : p.rels) {
        if (map_contains_node_ref(r.properties)) return true;
      }
      return false;
    }
    case ValueTag::List:
      for (const Value& v : *value.as_list()) {
        if (value_contains_node_ref(v)) return true;
      }
      return false;
    case ValueTag::Map: return map_contains_node_ref(std::get<SharedPropMap>(value.data()));
    default: return false;
  }
}

// Resets the field that equality, order and hash ignore, so the value still compares and hashes as
// before. Lists and maps are followed recursively.
void clear_incarnations(Value& value) {
  switch (value.tag()) {
    case ValueTag::Relationship: std::get<Box<RelValue>>(value.data())->incarnation.reset(); return;
    case ValueTag::Path:
      for (RelValue& r : std::get<Box<PathValue>>(value.data())->rels) r.incarnation.reset();
      return;
    case ValueTag::List:
      for (Value& v : *value.as_list()) clear_incarnations(v);
      return;
    case ValueTag::Map: {
      // Moved out when this value is the map's only holder, copied otherwise,
      // so a map another holder sees is never changed.
      PropEntries entries = prop_map_take_entries(std::move(std::get<SharedPropMap>(value.data())));
      for (auto& [key, v] : entries) clear_incarnations(v);
      // The map handle was given up above, so the value has to be rebuilt from the entries. Their
      // keys and order are unchanged.
      value = Value(prop_map_from_entries(std::move(entries)));
      return;
    }
    default: return;
  }
}

}  // namespace tessel
