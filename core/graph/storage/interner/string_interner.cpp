/*
 * Keeps the names behind 64-bit keys and refuses a second name for a key already taken. Names
 * enter through intern, while ordering and encoding go through resolve_key, so a key without a
 * name comes back as an error. The codec writes names in place of keys and finds its table through
 * a thread-local slot. A scoped guard must set that slot before serialize_interned_key runs;
 * deserialize_interned_key also works without one, but then computes the key and stores nothing.
 */
#include "graph/storage/interner/string_interner.h"

#include <algorithm>

#include <fmt/format.h>

#include "datatypes/utf8.h"

namespace tessel {

std::string debug_string(InternedKey key) { return fmt::format("InternedKey({})", key.value); }

std::vector<std::string_view> StringInterner::sorted_names() const {
  std::vector<std::string_view> out;
  out.reserve(names_.size());
  for (const auto& [k, v] : names_) out.emplace_back(v);
  // Hash table iteration order is unspecified; sorting makes the result depend on the names alone.
  // The views point into the table, so they are good only while it stays unchanged.
  std::sort(out.begin(), out.end());
  return out;
}

GraphError interner_collision(InternedKey key, std::string_view existing, std::string_view conflicting) {
  return GraphError::InternerCollision{
      tessel::InternerCollision{key.value, std::string(existing), std::string(conflicting)}};
}

// When a two-byte character starts at offset 39, offset 40 holds its continuation byte (10xxxxxx),
// so the cut moves back to 39 and the message does not end in half a character.
GraphError name_too_long(std::string_view name) {
  // The start of the name, cut at a character boundary, tells which it is.
  std::size_t shown = std::min<std::size_t>(name.size(), 40);
  while (shown > 0 && shown < name.size() && (static_cast<unsigned char>(name[shown]) & 0xC0) == 0x80) --shown;
  return GraphError::argument(fmt::format(
      "the name '{}\u2026' is {} bytes long; a graph file records labels, types and property keys of at most {} "
      "bytes, so it is refused rather than making every later save fail. Use a shorter name and keep long text in "
      "a property value.",
      name.substr(0, shown), name.size(), kMaxNameBytes));
}

Result<void> intern(SharedInterner& interner, InternedKey key, std::string_view name) {
  // An empty handle gets a table first, because the lookup below dereferences it.
  if (!interner) interner = make_interner();
  if (const std::string* stored = interner->find(key)) {
    if (*stored == name) return ok();
    return interner_collision(key, *stored, name);
  }
  // Measured after the lookup, so the limit applies to new names, and a refusal comes before
  // make_mut could copy a shared table.
  if (name.size() > kMaxNameBytes) return name_too_long(name);
  // Copy on write: a shared table is copied before the new name goes in.
  interner.make_mut().insert_unchecked(key, std::string(name));
  return ok();
}

Result<InternedKey> intern_name(SharedInterner& interner, std::string_view name) {
  InternedKey key = name_key(name);
  TESSEL_TRY(intern(interner, key, name));
  return key;
}

GraphError missing_key_failure(InternedKey key, const StringInterner& interner, std::string location) {
  return GraphError::internal(
      fmt::format("InternedKey {} not found in StringInterner ({} entries)", key.value, interner.size()),
      std::move(location));
}

// The view points at a string inside the hash table, and an insertion may rehash and move it. Use
// interned_name_owned when the name must outlive a change.
Result<std::string_view> resolve_key(const StringInterner& interner, InternedKey key) {
  const std::string* name = interner.find(key);
  if (name == nullptr) return missing_key_failure(key, interner, TESSEL_HERE);
  return std::string_view(*name);
}

Result<std::string> interned_name_owned(const StringInterner& interner, InternedKey key) {
  std::string_view name = TESSEL_TRY(resolve_key(interner, key));
  return std::string(name);
}

Result<bool> compare_key_names(const StringInterner& interner, InternedKey a, InternedKey b) {
  std::string_view na = TESSEL_TRY(resolve_key(interner, a));
  std::string_view nb = TESSEL_TRY(resolve_key(interner, b));
  return na < nb;  // string_view compares bytes as unsigned chars
}

Result<void> sort_keys_by_name(const StringInterner& interner, std::vector<InternedKey>& keys) {
  std::vector<std::pair<std::string_view, InternedKey>> named;
  named.reserve(keys.size());
  // Each name is resolved once, before sorting, so the comparison cannot fail. An unknown key
  // returns from here with keys still in its old order.
  for (InternedKey k : keys) named.emplace_back(TESSEL_TRY(resolve_key(interner, k)), k);
  std::stable_sort(named.begin(), named.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = named[i].second;
  return ok();
}

namespace {

template <class Names>
Result<std::vector<InternedKey>> check_names(const StringInterner& interner, const Names& names) {
  std::vector<InternedKey> out;
  out.reserve(names.size());
  // Names of this batch that the table does not hold. Without it, two new names sharing one key
  // would both pass. The views borrow from names, which outlives the call.
  absl::flat_hash_map<InternedKey, std::string_view, InternedKeyHash> pending;
  for (const auto& n : names) {
    std::string_view name(n);
    InternedKey key = name_key(name);
    if (const std::string* stored = interner.find(key)) {
      if (*stored != name) return interner_collision(key, *stored, name);
    } else if (auto it = pending.find(key); it != pending.end()) {
      if (it->second != name) return interner_collision(key, it->second, name);
    } else {
      pending.emplace(key, name);
    }
    // Repeats are pushed too, so out[i] is the key of names[i]: "a", "b", "a" gives three keys.
    out.push_back(key);
  }
  return out;
}

thread_local const StringInterner* t_serialize_interner = nullptr;
thread_local SharedInterner* t_deserialize_interner = nullptr;

}  // namespace

Result<std::vector<InternedKey>> intern_names(const StringInterner& interner, std::span<const std::string_view> names) {
  return check_names(interner, names);
}

Result<std::vector<InternedKey>> intern_name_slice(const StringInterner& interner, std::span<const std::string> names) {
  return check_names(interner, names);
}

// The slot holds a plain pointer, so the interner must outlive the guard. Nested guards must end
// in reverse order, or a slot is restored to the wrong table.
ScopedSerializeInterner::ScopedSerializeInterner(const StringInterner& interner)
    : previous_(std::exchange(t_serialize_interner, &interner)) {}
ScopedSerializeInterner::~ScopedSerializeInterner() { t_serialize_interner = previous_; }

ScopedDeserializeInterner::ScopedDeserializeInterner(SharedInterner& interner)
    : previous_(std::exchange(t_deserialize_interner, &interner)) {}
ScopedDeserializeInterner::~ScopedDeserializeInterner() { t_deserialize_interner = previous_; }

const StringInterner* current_serialize_interner() { return t_serialize_interner; }
SharedInterner* current_deserialize_interner() { return t_deserialize_interner; }

Result<void> serialize_interned_key(InternedKey key, std::string& sink) {
  const StringInterner* interner = t_serialize_interner;
  TESSEL_CHECK(interner != nullptr, "BUG: SERIALIZE_INTERNER not set during InternedKey serialization");
  // Resolved before the first byte is written, so an unknown key leaves sink as it was.
  std::string_view name = TESSEL_TRY(resolve_key(*interner, key));
  std::uint64_t n = name.size();
  // Seven bits go out per byte, lowest first, with the high bit set while more follow: 300 becomes
  // 0xAC 0x02. The loop body runs at least once, so length 0 still writes one zero byte.
  do {
    auto byte = static_cast<std::uint8_t>(n & 0x7F);
    n >>= 7;
    if (n != 0) byte |= 0x80;
    sink.push_back(static_cast<char>(byte));
  } while (n != 0);
  sink.append(name);
  return ok();
}

namespace {
GraphError key_decode_error(std::string_view what) {
  return GraphError::file_format("", fmt::format("postcard-v1: {}", what));
}
}  // namespace

Result<InternedKey> deserialize_interned_key(std::string_view& source) {
  std::uint64_t len = 0;
  std::size_t i = 0;
  for (int shift = 0;; shift += 7) {
    if (i >= source.size()) return key_decode_error("input ended inside an interned key name");
    // Shifts 0 to 63 allow ten length bytes; an eleventh is refused before it could shift by 70,
    // which is undefined for a 64-bit value.
    if (shift > 63) return key_decode_error("bad varint length of an interned key name");
    auto b = static_cast<std::uint8_t>(source[i++]);
    len |= static_cast<std::uint64_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) break;
  }
  // i is at most source.size(), so the subtraction cannot wrap, whereas i + len could for a huge
  // length.
  if (len > source.size() - i) return key_decode_error("input ended inside an interned key name");
  std::string_view name = source.substr(i, len);
  if (!storage::utf8_valid(name)) return key_decode_error("interned key name is not valid UTF-8");
  InternedKey key = name_key(name);
  if (SharedInterner* slot = t_deserialize_interner) {
    if (!intern(*slot, key, name).ok()) return key_decode_error("interned key name collides with a stored name");
  }
  // The single place where source advances, so each error return above leaves the caller's view
  // untouched.
  source.remove_prefix(i + len);
  return key;
}

}  // namespace tessel
