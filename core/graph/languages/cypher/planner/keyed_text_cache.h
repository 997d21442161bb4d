// KeyedTextCache: a bounded map from a hash-derived key to a shared value,
// which keeps the text each entry was made from and compares it on every hit.
// Keys are 64-bit hashes of query texts (plus, for plans, graph fields), so two
// different texts can share a key; checking the text means such a pair never
// shares an entry. Eviction is first-in first-out by first insertion; hits do
// not refresh an entry.
//
// One reader-writer lock guards the map and the order queue together: lookups
// share it and copy out a reference-counted handle, an insertion holds it alone.
// Values are shared immutable records, so callers use them with no lock held.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "platform/mutex.h"

namespace tessel::cypher {

// What an insertion does when an entry is already stored under its key.
enum class ExistingEntry : std::uint8_t {
  Replace,    // the new value takes the old one's place (keeping its place in the queue)
  KeepFirst,  // the stored entry stays and the new value is dropped
};

template <class Key, class V>
class KeyedTextCache {
 public:
  KeyedTextCache(std::size_t capacity, ExistingEntry on_existing) : capacity_(capacity), on_existing_(on_existing) {}

  KeyedTextCache(const KeyedTextCache&) = delete;
  KeyedTextCache& operator=(const KeyedTextCache&) = delete;

  // The value stored under `key` when it was made from exactly `text`.
  std::optional<V> find(const Key& key, std::string_view text) const {
    ReaderLock lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.text != text) return std::nullopt;
    return it->second.value;
  }

  void insert(const Key& key, std::string_view text, V value) {
    WriterLock lock(mu_);
    auto it = entries_.find(key);
    if (it != entries_.end()) {
      if (on_existing_ == ExistingEntry::KeepFirst) return;
      it->second.text.assign(text);
      it->second.value = std::move(value);
      return;
    }
    if (entries_.size() >= capacity_ && !order_.empty()) {
      entries_.erase(order_.front());
      order_.pop_front();
    }
    order_.push_back(key);
    entries_.emplace(key, Entry{std::string(text), std::move(value)});
  }

  std::size_t size() const {
    ReaderLock lock(mu_);
    return entries_.size();
  }

  bool contains(const Key& key) const {
    ReaderLock lock(mu_);
    return entries_.contains(key);
  }

  std::size_t capacity() const { return capacity_; }

 private:
  struct Entry {
    std::string text;  // the text the value was made from, byte for byte
    V value;
  };

  const std::size_t capacity_;
  const ExistingEntry on_existing_;
  mutable SharedMutex mu_;
  absl::flat_hash_map<Key, Entry> entries_ ABSL_GUARDED_BY(mu_);
  std::deque<Key> order_ ABSL_GUARDED_BY(mu_);  // keys by first insertion, oldest at the front
};

}  // namespace tessel::cypher
