// Value: the one property value type of the engine, and its companions
// NodeValue, RelValue, PathValue and PropMap.
//
// A Value is a tagged union of 16 variants whose tag numbers are fixed: they
// are written in the binary form and index the rank table of the value order.
// The variant index of Value::Data equals the tag, so switch on tag().
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "datatypes/message_or.h"

namespace tessel {

enum class ValueTag : std::uint8_t {
  UniqueId = 0,
  Int64 = 1,
  Float64 = 2,
  String = 3,
  Boolean = 4,
  Date = 5,  // a calendar date, no time of day, no zone (text name "DateTime")
  Point = 6,
  Null = 7,
  NodeRef = 8,
  Duration = 9,
  Node = 10,
  Relationship = 11,
  Path = 12,
  List = 13,
  Map = 14,
  Timestamp = 15,
};
inline constexpr int kValueTagCount = 16;

struct UniqueId {
  std::uint32_t value = 0;
  friend bool operator==(UniqueId, UniqueId) = default;
};

// A reference to a node of the graph by its slot index.
struct NodeRef {
  std::uint32_t index = 0;
  friend bool operator==(NodeRef, NodeRef) = default;
};

struct Null {
  friend bool operator==(Null, Null) = default;
};

// A proleptic Gregorian calendar date, held as days since 1970-01-01.
struct Date {
  std::int32_t days = 0;
  friend auto operator<=>(Date, Date) = default;
};

// A date and a time of day to the nanosecond, no zone. A leap second is held
// as nanos >= 1'000'000'000 within second 59 of its minute.
struct Timestamp {
  Date date;
  std::uint32_t seconds = 0;  // since midnight, 0..86399
  std::uint32_t nanos = 0;
  friend auto operator<=>(const Timestamp&, const Timestamp&) = default;
};

struct Point {
  double lat = 0.0;
  double lon = 0.0;
};

// Months, days and seconds are kept apart and never normalised into one another.
struct Duration {
  std::int32_t months = 0;
  std::int32_t days = 0;
  std::int64_t seconds = 0;
  friend bool operator==(const Duration&, const Duration&) = default;
};

// An owning pointer that copies its pointee deeply, so a Value stays small
// while Node, Relationship and Path payloads still behave as values.
template <class T>
class Box {
 public:
  Box() : ptr_(std::make_unique<T>()) {}
  Box(T value) : ptr_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit
  Box(const Box& other) : ptr_(std::make_unique<T>(*other.ptr_)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) ptr_ = std::make_unique<T>(*other.ptr_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;

  T& operator*() { return *ptr_; }
  const T& operator*() const { return *ptr_; }
  T* operator->() { return ptr_.get(); }
  const T* operator->() const { return ptr_.get(); }

 private:
  std::unique_ptr<T> ptr_;  // never null, except after a move
};

struct PropMap;
struct NodeValue;
struct RelValue;
struct PathValue;
class Value;

// Property maps are shared between holders and copied on write: a writer that
// is not the only holder copies first (see prop_map.h).
using SharedPropMap = std::shared_ptr<PropMap>;
using ValueList = std::vector<Value>;

class Value {
 public:
  // Index i holds the payload of ValueTag i.
  using Data = std::variant<UniqueId, std::int64_t, double, std::string, bool, Date, Point, Null, NodeRef, Duration,
                            Box<NodeValue>, Box<RelValue>, Box<PathValue>, ValueList, SharedPropMap, Timestamp>;

  Value() : data_(Null{}) {}
  Value(UniqueId v) : data_(v) {}                       // NOLINT: implicit from payloads
  Value(std::int64_t v) : data_(v) {}                   // NOLINT
  Value(int v) : data_(std::int64_t{v}) {}              // NOLINT
  Value(double v) : data_(v) {}                         // NOLINT
  Value(std::string v) : data_(std::move(v)) {}         // NOLINT
  Value(std::string_view v) : data_(std::string(v)) {}  // NOLINT
  Value(const char* v) : data_(std::string(v)) {}       // NOLINT
  Value(bool v) : data_(v) {}                           // NOLINT
  Value(Date v) : data_(v) {}                           // NOLINT
  Value(Point v) : data_(v) {}                          // NOLINT
  Value(Null v) : data_(v) {}                           // NOLINT
  Value(NodeRef v) : data_(v) {}                        // NOLINT
  Value(Duration v) : data_(v) {}                       // NOLINT
  Value(NodeValue v);                                   // NOLINT
  Value(RelValue v);                                    // NOLINT
  Value(PathValue v);                                   // NOLINT
  Value(ValueList v) : data_(std::move(v)) {}           // NOLINT
  Value(SharedPropMap v);                               // NOLINT: a null pointer becomes an empty map
  Value(Timestamp v) : data_(v) {}                      // NOLINT

  static Value null() { return Value(); }

  ValueTag tag() const { return static_cast<ValueTag>(data_.index()); }
  bool is_null() const { return tag() == ValueTag::Null; }
  template <ValueTag T>
  bool is() const {
    return tag() == T;
  }

  const Data& data() const { return data_; }
  Data& data() { return data_; }

  // Typed access; nullptr when the value holds another variant.
  const std::int64_t* as_int() const { return std::get_if<std::int64_t>(&data_); }
  const double* as_float() const { return std::get_if<double>(&data_); }
  const std::string* as_string() const { return std::get_if<std::string>(&data_); }
  const bool* as_bool() const { return std::get_if<bool>(&data_); }
  const ValueList* as_list() const { return std::get_if<ValueList>(&data_); }
  ValueList* as_list() { return std::get_if<ValueList>(&data_); }
  const PropMap* as_map() const;
  const NodeValue* as_node() const;
  const RelValue* as_rel() const;
  const PathValue* as_path() const;

 private:
  Data data_;
};

// The total order of values: variants by rank (Null < Boolean < UniqueId <
// Int64 < Float64 < String < DateTime < Duration < Point < NodeRef < List <
// Map < Node < Relationship < Path < Timestamp), then payloads. NaN is the
// greatest Float64 and equals NaN.
std::weak_ordering compare_values(const Value& a, const Value& b);
// Holds exactly when compare_values gives equal; stops early where it can.
bool value_equals(const Value& a, const Value& b);
inline bool operator==(const Value& a, const Value& b) { return value_equals(a, b); }

// A hash that agrees with value_equals: equal values hash alike (NaN and NaN,
// -0.0 and 0.0 included), so a Value can key a hash map or set.
std::size_t value_hash(const Value& value);
struct ValueHash {
  std::size_t operator()(const Value& v) const { return value_hash(v); }
};
struct ValueEq {
  bool operator()(const Value& a, const Value& b) const { return value_equals(a, b); }
};

// "UniqueId", "Int64", ... as messages name them.
std::string_view builtin_value_type_name(ValueTag tag);
inline std::string_view builtin_value_type_name(const Value& v) { return builtin_value_type_name(v.tag()); }

// container[index] for an integer index. The container is made a list: a List
// as it is, a String holding a list text ("[10, 20]") read as one, Null gives
// Null; anything else fails with "A list index expects a list, got <variant>".
// A negative index counts from the end once; an index outside the list gives
// Null.
MessageOr<Value> list_index_value(const Value& container, std::int64_t index);

// Whether a NodeRef occurs anywhere inside the value, looking into lists, map
// values, and the properties of nodes, relationships and path elements.
bool value_contains_node_ref(const Value& value);

// Drops the incarnation of every relationship inside the value: a relationship
// itself, the relationships of a path, and recursively inside lists and maps
// (a map is rebuilt, so other holders of a shared map keep theirs). The
// properties of nodes and relationships are not visited.
void clear_incarnations(Value& value);

struct RelationshipIncarnation {
  std::uint64_t statement_nonce = 0;
  std::uint32_t generation = 0;
  friend bool operator==(const RelationshipIncarnation&, const RelationshipIncarnation&) = default;
};

struct NodeValue {
  std::uint32_t id = 0;
  std::vector<std::string> labels;
  SharedPropMap properties;  // never null
};

struct RelValue {
  std::uint32_t id = 0;
  std::uint32_t start_id = 0;
  std::uint32_t end_id = 0;
  std::string rel_type;
  SharedPropMap properties;  // never null
  // Identifies one materialisation within a statement; ignored by order,
  // equality and every serialised form.
  std::optional<RelationshipIncarnation> incarnation;
};

struct PathValue {
  std::vector<NodeValue> nodes;
  std::vector<RelValue> rels;
};

// A property map: entries sorted by key (bytewise), no key twice.
struct PropMap {
  std::vector<std::pair<std::string, Value>> entries;
};

inline Value::Value(NodeValue v) : data_(Box<NodeValue>(std::move(v))) {}
inline Value::Value(RelValue v) : data_(Box<RelValue>(std::move(v))) {}
inline Value::Value(PathValue v) : data_(Box<PathValue>(std::move(v))) {}
inline Value::Value(SharedPropMap v) : data_(v ? std::move(v) : std::make_shared<PropMap>()) {}

inline const PropMap* Value::as_map() const {
  auto* p = std::get_if<SharedPropMap>(&data_);
  return p ? p->get() : nullptr;
}
inline const NodeValue* Value::as_node() const {
  auto* p = std::get_if<Box<NodeValue>>(&data_);
  return p ? &**p : nullptr;
}
inline const RelValue* Value::as_rel() const {
  auto* p = std::get_if<Box<RelValue>>(&data_);
  return p ? &**p : nullptr;
}
inline const PathValue* Value::as_path() const {
  auto* p = std::get_if<Box<PathValue>>(&data_);
  return p ? &**p : nullptr;
}

}  // namespace tessel
