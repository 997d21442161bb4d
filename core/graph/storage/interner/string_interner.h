// StringInterner: the graph's table from InternedKey back to the name.
//
// Graph copies share one table through a CowRef; the first insertion of a new
// name through a shared handle copies the table, so a copy never sees names
// another copy added after the split. Looking up a name that is already
// present never copies. Two different names with one key are refused with
// GraphError::InternerCollision and leave every copy untouched.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "datatypes/result.h"
#include "graph/storage/cow_ref.h"
#include "graph/storage/interner/interned_key.h"

namespace tessel {

class StringInterner {
 public:
  std::size_t size() const { return names_.size(); }
  bool empty() const { return names_.empty(); }
  // The stored name, or nullptr when the key is unknown.
  const std::string* find(InternedKey key) const {
    auto it = names_.find(key);
    return it == names_.end() ? nullptr : &it->second;
  }
  bool contains(InternedKey key) const { return names_.contains(key); }

  // Every stored name in ascending byte order (the persisted form).
  std::vector<std::string_view> sorted_names() const;

  // Inserts into this table; collision checks are the caller's (see intern()).
  void insert_unchecked(InternedKey key, std::string name) { names_.emplace(key, std::move(name)); }

  template <class F>
  void for_each(F&& f) const {
    for (const auto& [k, v] : names_) f(k, v);
  }

 private:
  absl::flat_hash_map<InternedKey, std::string, InternedKeyHash> names_;
};

using SharedInterner = CowRef<StringInterner>;

inline SharedInterner make_interner() { return make_cow<StringInterner>(); }

// The refusal of a name longer than kMaxNameBytes (an argument error).
GraphError name_too_long(std::string_view name);

// The collision error: "InternedKey hash collision at {key}: '{new}' conflicts with '{stored}'".
GraphError interner_collision(InternedKey key, std::string_view existing, std::string_view conflicting);

// Stores name under key (key must be name_key(name)). Success when the key is
// new or already maps to the same name; a shared table is copied only when a
// new name goes in. A new name longer than kMaxNameBytes is refused
// (name_too_long), so no graph holds a name its file cannot record.
Result<void> intern(SharedInterner& interner, InternedKey key, std::string_view name);
// Convenience: computes the key, interns, returns the key.
Result<InternedKey> intern_name(SharedInterner& interner, std::string_view name);

// The internal error of a key the interner cannot name:
// "InternedKey {} not found in StringInterner ({} entries)".
GraphError missing_key_failure(InternedKey key, const StringInterner& interner, std::string location);

// The stored name, borrowed from the table; a missing key is an internal error.
Result<std::string_view> resolve_key(const StringInterner& interner, InternedKey key);
inline Result<std::string_view> resolve_key(InternedKey key, const StringInterner& interner) {
  return resolve_key(interner, key);
}
Result<std::string> interned_name_owned(const StringInterner& interner, InternedKey key);

// True when a's name sorts before b's name (bytewise, shorter prefix first).
Result<bool> compare_key_names(const StringInterner& interner, InternedKey a, InternedKey b);
// Sorts keys stably by name; a key without a name is an internal error.
Result<void> sort_keys_by_name(const StringInterner& interner, std::vector<InternedKey>& keys);

// The keys of names in order (duplicates kept), checked against the interner
// and against each other. Interns nothing.
Result<std::vector<InternedKey>> intern_names(const StringInterner& interner, std::span<const std::string_view> names);
Result<std::vector<InternedKey>> intern_name_slice(const StringInterner& interner, std::span<const std::string> names);

// Per-thread interner slots, set only while the graph file's node records are
// encoded or decoded. The guards set the slot for their scope and restore the
// previous value.
class ScopedSerializeInterner {
 public:
  explicit ScopedSerializeInterner(const StringInterner& interner);
  ~ScopedSerializeInterner();
  ScopedSerializeInterner(const ScopedSerializeInterner&) = delete;
  ScopedSerializeInterner& operator=(const ScopedSerializeInterner&) = delete;

 private:
  const StringInterner* previous_;
};

class ScopedDeserializeInterner {
 public:
  explicit ScopedDeserializeInterner(SharedInterner& interner);
  ~ScopedDeserializeInterner();
  ScopedDeserializeInterner(const ScopedDeserializeInterner&) = delete;
  ScopedDeserializeInterner& operator=(const ScopedDeserializeInterner&) = delete;

 private:
  SharedInterner* previous_;
};

const StringInterner* current_serialize_interner();
SharedInterner* current_deserialize_interner();

// Writes the key as its name: varint byte length, then the UTF-8 bytes.
Result<void> serialize_interned_key(InternedKey key, std::string& sink);
// Reads a name written by serialize_interned_key from the front of source
// (advancing it) and returns its key, interning it when the deserialise slot
// is set.
Result<InternedKey> deserialize_interned_key(std::string_view& source);

}  // namespace tessel
