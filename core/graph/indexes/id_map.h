// IdMap: the owned map of one node type's ids, from a node's id Value to its
// NodeIndex.
//
// Two forms: Integer (every id of one kind, UniqueId or Int64, from 0 to
// 2^32 - 1, held as a 32-bit key) and General (any Value key, compared
// exactly: same variant, equal payload). An empty Integer map takes the kind
// of its first key; it turns General the first time a key of another kind
// (or out of range) goes in and never goes back.
//
// Numeric aliases: the same integer id may arrive as a UniqueId, an Int64 or
// a whole Float64. A General map is kept normalised (no two keys alias each
// other, the one inserted last wins), and the aliased lookup tries the exact
// key first, then its aliases in the order Int64, Float64, UniqueId.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "datatypes/slot_index.h"
#include "datatypes/value.h"
#include "graph/indexes/integer_id_table.h"

namespace tessel::indexes {

// The node value that marks an id deleted in a layer of changes.
inline constexpr NodeIndex kTombstone = 0xFFFFFFFFu;

using GeneralIdTable = absl::flat_hash_map<Value, NodeIndex, ValueHash, ValueEq>;

// Up to three alternative keys of an id, in the order Int64, Float64,
// UniqueId; a form of the id's own kind is not listed.
struct NumericAliases {
  std::array<Value, 3> keys;
  std::size_t count = 0;
  const Value* begin() const { return keys.data(); }
  const Value* end() const { return keys.data() + count; }
};
NumericAliases numeric_aliases(const Value& key);

// The integral value of a numeric id: a UniqueId, an Int64, or a Float64 with
// no fractional part, not NaN, in [-2^63, 2^63). Other keys have none.
std::optional<std::int64_t> id_integer_form(const Value& key);
// The integer form when it lies in 0..4294967295.
std::optional<std::uint32_t> id_u32_form(const Value& key);

class IdMap {
 public:
  IdMap() : table_(GeneralIdTable{}) {}
  static IdMap integer() { return IdMap(IntegerIdTable{}); }
  static IdMap general() { return IdMap(GeneralIdTable{}); }
  explicit IdMap(IntegerIdTable t, ValueTag kind = ValueTag::UniqueId) : table_(std::move(t)), integer_kind_(kind) {}
  explicit IdMap(GeneralIdTable t);

  bool is_integer() const { return table_.index() == 0; }
  // The kind of every key of an Integer map: UniqueId or Int64.
  ValueTag integer_kind() const { return integer_kind_; }
  std::size_t size() const;
  bool empty() const { return size() == 0; }
  void reserve(std::size_t n);

  const IntegerIdTable* integer_table() const { return std::get_if<IntegerIdTable>(&table_); }
  const GeneralIdTable* general_table() const { return std::get_if<GeneralIdTable>(&table_); }

  // The exact key only: a General map probes it as it is; an Integer map
  // answers a key of its kind only.
  std::optional<NodeIndex> lookup(const Value& key) const;
  // Numeric ids of different kinds count as one id.
  std::optional<NodeIndex> lookup_aliased(const Value& key) const;
  // lookup_aliased of each key into out[i] (out.size() == keys.size()); an
  // Integer map asks for the slots of keys a few places ahead, so the
  // probes' memory reads overlap.
  void lookup_aliased_each(std::span<const Value* const> keys, std::span<std::optional<NodeIndex>> out) const;
  // key -> node, replacing the entry of an equal (or aliasing) key.
  void insert(const Value& key, NodeIndex node);
  // Removes the id only when it (or an alias of it) maps to exactly `node`.
  bool remove(const Value& key, NodeIndex node);
  // Every (key, node) in table order; Integer keys come back in the map's kind.
  void for_each(const std::function<void(const Value&, NodeIndex)>& f) const;
  std::vector<std::pair<Value, NodeIndex>> entries() const;

 private:
  // The key's numeric aliases of the kinds the map has held: the only ones
  // a key of the map can be.
  NumericAliases held_aliases(const Value& key) const;
  // A General map's key probe, then the probes of its held aliases.
  std::optional<NodeIndex> lookup_general(const GeneralIdTable& t, const Value& key) const;

  // An Integer map's 32-bit key of `key`, when it is of the map's kind.
  std::optional<std::uint32_t> integer_key(const Value& key) const;
  // An Integer map's key as a Value of the map's kind.
  Value integer_value(std::uint32_t key) const;

  std::variant<IntegerIdTable, GeneralIdTable> table_;
  ValueTag integer_kind_ = ValueTag::UniqueId;
  // The numeric kinds a General map's keys have ever had (a bit per kind,
  // never cleared): an alias of a kind never held needs no probe.
  unsigned held_kinds_ = 0;
};

// Removes every numeric alias of id from the table, then inserts (id, node).
void insert_normalised(GeneralIdTable& table, const Value& id, NodeIndex node);
// A General map from pairs in order; normalised when the ids hold more than
// one numeric kind, else plain insertion (a repeated key keeps the later node).
IdMap build_general_map(const std::vector<std::pair<Value, NodeIndex>>& pairs);
// The same rule applied to an existing General map, in its iteration order.
IdMap normalise_general_map(IdMap map);

}  // namespace tessel::indexes
