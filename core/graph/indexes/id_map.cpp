#include "graph/indexes/id_map.h"

#include <algorithm>
#include <cmath>

namespace tessel::indexes {
namespace {

constexpr double kTwoPow63 = 9223372036854775808.0;

bool whole_in_i64_range(double x) { return !std::isnan(x) && std::trunc(x) == x && x >= -kTwoPow63 && x < kTwoPow63; }

// Float64 form of an integer, when the double holds it exactly.
std::optional<double> exact_double(std::int64_t i) {
  const double d = static_cast<double>(i);
  if (!(d < kTwoPow63)) return std::nullopt;
  if (static_cast<std::int64_t>(d) != i) return std::nullopt;
  return d;
}

// Which numeric kinds occur among the keys: bit 0 UniqueId, 1 Int64, 2 Float64.
unsigned numeric_kind_bits(ValueTag tag) {
  switch (tag) {
    case ValueTag::UniqueId: return 1;
    case ValueTag::Int64: return 2;
    case ValueTag::Float64: return 4;
    default: return 0;
  }
}

bool more_than_one_kind(unsigned bits) { return (bits & (bits - 1)) != 0; }

// id_u32_form, with the integer kinds a batch of probes holds answered in
// place (the call is out of line and takes a float apart too).
[[gnu::always_inline]] inline std::optional<std::uint32_t> u32_form_inline(const Value& key) {
  if (const std::int64_t* i = key.as_int()) {
    if (*i < 0 || *i > 0xFFFFFFFFll) return std::nullopt;
    return static_cast<std::uint32_t>(*i);
  }
  if (key.tag() == ValueTag::UniqueId) return std::get<UniqueId>(key.data()).value;
  return id_u32_form(key);
}

}  // namespace

std::optional<std::int64_t> id_integer_form(const Value& key) {
  switch (key.tag()) {
    case ValueTag::UniqueId: return std::get<UniqueId>(key.data()).value;
    case ValueTag::Int64: return *key.as_int();
    case ValueTag::Float64: {
      const double x = *key.as_float();
      if (!whole_in_i64_range(x)) return std::nullopt;
      return static_cast<std::int64_t>(x);
    }
    default: return std::nullopt;
  }
}

std::optional<std::uint32_t> id_u32_form(const Value& key) {
  auto i = id_integer_form(key);
  if (!i || *i < 0 || *i > 0xFFFFFFFFll) return std::nullopt;
  return static_cast<std::uint32_t>(*i);
}

NumericAliases numeric_aliases(const Value& key) {
  NumericAliases out;
  auto push = [&](Value v) { out.keys[out.count++] = std::move(v); };
  switch (key.tag()) {
    case ValueTag::UniqueId: {
      const std::uint32_t u = std::get<UniqueId>(key.data()).value;
      push(Value(std::int64_t{u}));
      push(Value(static_cast<double>(u)));
      break;
    }
    case ValueTag::Int64: {
      const std::int64_t i = *key.as_int();
      if (auto d = exact_double(i)) push(Value(*d));
      if (i >= 0 && i <= 0xFFFFFFFFll) push(Value(UniqueId{static_cast<std::uint32_t>(i)}));
      break;
    }
    case ValueTag::Float64: {
      const double x = *key.as_float();
      if (!whole_in_i64_range(x)) break;
      push(Value(static_cast<std::int64_t>(x)));
      if (x >= 0 && x <= 4294967295.0) push(Value(UniqueId{static_cast<std::uint32_t>(x)}));
      break;
    }
    default: break;
  }
  return out;
}

IdMap::IdMap(GeneralIdTable t) : table_(std::move(t)) {
  for (const auto& entry : std::get<GeneralIdTable>(table_)) held_kinds_ |= numeric_kind_bits(entry.first.tag());
}

NumericAliases IdMap::held_aliases(const Value& key) const {
  NumericAliases out;
  // Only a numeric key has aliases, and none is listed unless the map has
  // held a kind other than the key's own.
  if ((held_kinds_ & ~numeric_kind_bits(key.tag())) == 0) return out;
  for (const Value& alias : numeric_aliases(key))
    if ((held_kinds_ & numeric_kind_bits(alias.tag())) != 0) out.keys[out.count++] = alias;
  return out;
}

std::optional<NodeIndex> IdMap::lookup_general(const GeneralIdTable& t, const Value& key) const {
  if (auto it = t.find(key); it != t.end()) return it->second;
  for (const Value& alias : held_aliases(key))
    if (auto it = t.find(alias); it != t.end()) return it->second;
  return std::nullopt;
}

std::size_t IdMap::size() const {
  return std::visit([](const auto& t) { return t.size(); }, table_);
}

void IdMap::reserve(std::size_t n) {
  std::visit([n](auto& t) { t.reserve(n); }, table_);
}

std::optional<std::uint32_t> IdMap::integer_key(const Value& key) const {
  if (key.tag() != integer_kind_) return std::nullopt;
  return u32_form_inline(key);
}

Value IdMap::integer_value(std::uint32_t key) const {
  if (integer_kind_ == ValueTag::Int64) return Value(std::int64_t{key});
  return Value(UniqueId{key});
}

std::optional<NodeIndex> IdMap::lookup(const Value& key) const {
  if (const auto* t = integer_table()) {
    const std::optional<std::uint32_t> u = integer_key(key);
    if (!u) return std::nullopt;
    return t->find(*u);
  }
  const auto& t = *general_table();
  auto it = t.find(key);
  if (it == t.end()) return std::nullopt;
  return it->second;
}

std::optional<NodeIndex> IdMap::lookup_aliased(const Value& key) const {
  if (const auto* t = integer_table()) {
    auto u = id_u32_form(key);
    if (!u) return std::nullopt;
    return t->find(*u);
  }
  return lookup_general(*general_table(), key);
}

void IdMap::lookup_aliased_each(std::span<const Value* const> keys, std::span<std::optional<NodeIndex>> out) const {
  // Each key's probe is asked for this many keys ahead of its own.
  constexpr std::size_t kAhead = 8;
  const IntegerIdTable* t = integer_table();
  if (t == nullptr) {
    // A General map: the groups of the key and of its numeric aliases
    // (which a miss probes too) are asked for.
    const GeneralIdTable& general = *general_table();
    auto ask = [&](const Value& key) {
      general.prefetch(key);
      for (const Value& alias : held_aliases(key)) general.prefetch(alias);
    };
    for (std::size_t i = 0; i < std::min(kAhead, keys.size()); ++i) ask(*keys[i]);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (i + kAhead < keys.size()) ask(*keys[i + kAhead]);
      out[i] = lookup_general(general, *keys[i]);
    }
    return;
  }
  auto u32_of = [&](std::size_t i) { return u32_form_inline(*keys[i]); };
  for (std::size_t i = 0; i < std::min(kAhead, keys.size()); ++i)
    if (auto u = u32_of(i)) t->prefetch(*u);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i + kAhead < keys.size())
      if (auto u = u32_of(i + kAhead)) t->prefetch(*u);
    out[i].reset();
    const std::optional<std::uint32_t> u = u32_of(i);
    if (!u) continue;
    out[i] = t->find(*u);
  }
}

void insert_normalised(GeneralIdTable& table, const Value& id, NodeIndex node) {
  for (const Value& alias : numeric_aliases(id)) table.erase(alias);
  table.insert_or_assign(id, node);
}

void IdMap::insert(const Value& key, NodeIndex node) {
  if (auto* t = std::get_if<IntegerIdTable>(&table_)) {
    // An empty map takes the kind of an integer id it can hold.
    if (t->empty() && (key.tag() == ValueTag::UniqueId || (key.tag() == ValueTag::Int64 && id_u32_form(key))))
      integer_kind_ = key.tag();
    if (const std::optional<std::uint32_t> u = integer_key(key)) {
      t->insert_or_assign(*u, node);
      return;
    }
    GeneralIdTable promoted;
    promoted.reserve(t->size() + 1);
    t->for_each([&](std::uint32_t u, NodeIndex n) { promoted.emplace(integer_value(u), n); });
    held_kinds_ = promoted.empty() ? 0 : numeric_kind_bits(integer_kind_);
    table_ = std::move(promoted);
  }
  auto& table = std::get<GeneralIdTable>(table_);
  // Aliases of kinds the map never held are in no key.
  for (const Value& alias : held_aliases(key)) table.erase(alias);
  table.insert_or_assign(key, node);
  held_kinds_ |= numeric_kind_bits(key.tag());
}

bool IdMap::remove(const Value& key, NodeIndex node) {
  auto found = lookup_aliased(key);
  if (!found || *found != node) return false;
  if (auto* t = std::get_if<IntegerIdTable>(&table_)) {
    t->erase(*id_u32_form(key));
    return true;
  }
  auto& t = std::get<GeneralIdTable>(table_);
  if (t.erase(key) > 0) return true;
  for (const Value& alias : numeric_aliases(key)) {
    if (t.erase(alias) > 0) return true;
  }
  return true;
}

void IdMap::for_each(const std::function<void(const Value&, NodeIndex)>& f) const {
  if (const auto* t = integer_table()) {
    t->for_each([&](std::uint32_t u, NodeIndex n) { f(integer_value(u), n); });
    return;
  }
  for (const auto& [k, n] : *general_table()) f(k, n);
}

std::vector<std::pair<Value, NodeIndex>> IdMap::entries() const {
  std::vector<std::pair<Value, NodeIndex>> out;
  out.reserve(size());
  for_each([&](const Value& k, NodeIndex n) { out.emplace_back(k, n); });
  return out;
}

IdMap build_general_map(const std::vector<std::pair<Value, NodeIndex>>& pairs) {
  unsigned kinds = 0;
  for (const auto& [id, n] : pairs) kinds |= numeric_kind_bits(id.tag());
  GeneralIdTable table;
  table.reserve(pairs.size());
  if (more_than_one_kind(kinds)) {
    for (const auto& [id, n] : pairs) insert_normalised(table, id, n);
  } else {
    for (const auto& [id, n] : pairs) table.insert_or_assign(id, n);
  }
  return IdMap(std::move(table));
}

IdMap normalise_general_map(IdMap map) {
  const GeneralIdTable* t = map.general_table();
  if (t == nullptr) return map;
  unsigned kinds = 0;
  for (const auto& [id, n] : *t) kinds |= numeric_kind_bits(id.tag());
  if (!more_than_one_kind(kinds)) return map;
  return build_general_map(map.entries());
}

}  // namespace tessel::indexes
