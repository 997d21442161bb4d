// EdgeProperties: the property entries of one relationship, kept in a single
// heap block (none at all for a relationship without properties), so that an
// edge slot spends one pointer on them where a std::vector spends three.
// It reads and writes like a small std::vector of KeyValue and converts to
// and from one.
//
// Block layout: a header (size, capacity) followed by `capacity` entries, of
// which the first `size` are constructed.
//
// A block may also be borrowed: placed in an EdgePropertyBlocks arena that
// a loaded graph owns, so that a load decodes millions of relationships
// without a heap allocation each. A borrowed block reads and writes in
// place; growing it moves the entries to a block of their own, and the arena
// space stays with the arena until the arena goes.
//
// A borrowed block may also be shared: relationships with equal properties
// whose values own no heap memory (numbers, booleans, dates and the like)
// then hold one block between them. A shared block is read in place and
// copied into a block of its own by the first access that may write
// (non-const data(), begin(), end(), [], an insertion, an erasure), so a
// write to one relationship never reaches another. Its entries are never
// destroyed: they hold nothing to release.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "graph/storage/overflow/overflow_record.h"

namespace tessel::storage {

class EdgePropertyBlocks;

class EdgeProperties {
 public:
  using value_type = KeyValue;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = KeyValue&;
  using const_reference = const KeyValue&;
  using iterator = KeyValue*;
  using const_iterator = const KeyValue*;

  EdgeProperties() = default;
  EdgeProperties(const EdgeProperties& other) { assign_copy(other.begin(), other.end()); }
  EdgeProperties(EdgeProperties&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  EdgeProperties(const std::vector<KeyValue>& entries) {
    assign_copy(entries.data(), entries.data() + entries.size());
  }                                                 // NOLINT
  EdgeProperties(std::vector<KeyValue>&& entries);  // NOLINT: converts as the vector it replaces did
  EdgeProperties(std::initializer_list<KeyValue> entries) { assign_copy(entries.begin(), entries.end()); }
  // The check for no block in line: most holders a load moves and drops
  // hold none.
  ~EdgeProperties() {
    if (block_ != nullptr) release();
  }

  EdgeProperties& operator=(const EdgeProperties& other);
  EdgeProperties& operator=(EdgeProperties&& other) noexcept {
    if (this != &other) {
      if (block_ != nullptr) release();
      block_ = std::exchange(other.block_, nullptr);
    }
    return *this;
  }
  EdgeProperties& operator=(std::vector<KeyValue>&& entries) { return *this = EdgeProperties(std::move(entries)); }
  EdgeProperties& operator=(const std::vector<KeyValue>& entries) { return *this = EdgeProperties(entries); }

  operator std::vector<KeyValue>() const { return std::vector<KeyValue>(begin(), end()); }  // NOLINT

  size_type size() const { return block_ == nullptr ? 0 : block_->size; }
  size_type capacity() const { return block_ == nullptr ? 0 : block_->capacity & kCapacityMask; }
  // True when the entries live in an arena's block (see EdgePropertyBlocks).
  bool borrowed() const { return block_ != nullptr && (block_->capacity & kBorrowedBit) != 0; }
  // True when the block may be held by other relationships too.
  bool shared() const { return block_ != nullptr && (block_->capacity & kSharedBit) != 0; }
  // True when both hold the very same block (shared ones, or both none).
  bool same_block(const EdgeProperties& other) const { return block_ == other.block_; }
  // Moves borrowed entries into a block of their own, so that they outlive
  // the arena; the entries of an owned block stay where they are.
  void make_owned();
  bool empty() const { return size() == 0; }

  KeyValue* data() {
    if (shared()) unshare();
    return block_ == nullptr ? nullptr : entries(block_);
  }
  const KeyValue* data() const { return block_ == nullptr ? nullptr : entries(block_); }
  iterator begin() { return data(); }
  iterator end() {
    KeyValue* first = data();
    return first + size();
  }
  const_iterator begin() const { return data(); }
  const_iterator end() const { return data() + size(); }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }
  KeyValue& operator[](size_type i) { return data()[i]; }
  const KeyValue& operator[](size_type i) const { return data()[i]; }
  KeyValue& front() { return *begin(); }
  const KeyValue& front() const { return *begin(); }
  KeyValue& back() { return end()[-1]; }
  const KeyValue& back() const { return end()[-1]; }

  void reserve(size_type n);
  void clear();
  void push_back(const KeyValue& entry) { emplace_back(entry); }
  void push_back(KeyValue&& entry) { emplace_back(std::move(entry)); }
  template <class... Args>
  KeyValue& emplace_back(Args&&... args) {
    if (size() < capacity() && !shared()) {
      KeyValue* at = std::construct_at(end(), std::forward<Args>(args)...);
      ++block_->size;
      return *at;
    }
    // The entry is made before the growth: the arguments may refer to an
    // entry that the growth moves.
    return append_grown(KeyValue(std::forward<Args>(args)...));
  }
  iterator insert(const_iterator pos, KeyValue entry);
  iterator erase(const_iterator pos) { return erase(pos, pos + 1); }
  iterator erase(const_iterator first, const_iterator last);
  void pop_back() { erase(end() - 1); }

  friend bool operator==(const EdgeProperties& a, const EdgeProperties& b);

 private:
  friend class EdgePropertyBlocks;
  struct Header {
    std::uint32_t size;
    std::uint32_t capacity;  // kBorrowedBit marks a block in an arena
  };
  static constexpr std::uint32_t kBorrowedBit = std::uint32_t{1} << 31;
  static constexpr std::uint32_t kSharedBit = std::uint32_t{1} << 30;
  static constexpr std::uint32_t kCapacityMask = kSharedBit - 1;
  // Entries start at the first multiple of their alignment after the header.
  static constexpr std::size_t kEntriesAt =
      (sizeof(Header) + alignof(KeyValue) - 1) / alignof(KeyValue) * alignof(KeyValue);
  struct alignas(alignof(KeyValue) > alignof(Header) ? alignof(KeyValue) : alignof(Header)) Unit {
    std::byte bytes[kEntriesAt];
  };
  static_assert(sizeof(Unit) == kEntriesAt, "one unit holds the header");
  static_assert(sizeof(KeyValue) % sizeof(Unit) == 0, "entries fill whole units");

  static KeyValue* entries(Header* h) {
    return std::launder(reinterpret_cast<KeyValue*>(reinterpret_cast<std::byte*>(h) + kEntriesAt));
  }
  static const KeyValue* entries(const Header* h) {
    return std::launder(reinterpret_cast<const KeyValue*>(reinterpret_cast<const std::byte*>(h) + kEntriesAt));
  }
  static std::size_t units_for(std::size_t capacity) { return 1 + capacity * (sizeof(KeyValue) / sizeof(Unit)); }
  static Header* allocate(std::size_t capacity);
  static void deallocate(Header* h);

  void assign_copy(const KeyValue* first, const KeyValue* last);
  // Moves the entries into a block with room for at least `need` entries.
  void grow(std::size_t need);
  KeyValue& append_grown(KeyValue entry);
  // Copies the entries of a shared block into a block of their own.
  void unshare();
  void release();

  Header* block_ = nullptr;
};

// EdgePropertyBlocks: an arena of property blocks for the relationships of
// one graph, filled chunk by chunk (chunks never move) and freed whole. The
// graph that holds relationships with borrowed blocks must hold their arena
// and release the relationships first; a relationship that leaves the graph
// takes its entries along with make_owned().
//
// One arena is filled by one thread at a time; a load gives each of its
// workers an arena and joins them into the graph's afterwards, so every
// chunk is first touched by the thread that fills it.
class EdgePropertyBlocks {
 public:
  EdgePropertyBlocks() = default;
  // A copied graph copies its properties into blocks of their own: the copy
  // starts with no arena.
  EdgePropertyBlocks(const EdgePropertyBlocks&) {}
  EdgePropertyBlocks(EdgePropertyBlocks&& other) noexcept;
  EdgePropertyBlocks& operator=(const EdgePropertyBlocks&) = delete;
  // Frees this arena's chunks: every block borrowed from them must be gone.
  EdgePropertyBlocks& operator=(EdgePropertyBlocks&& other) noexcept;
  ~EdgePropertyBlocks() { release(); }

  // Empty properties with room for `capacity` entries in this arena's
  // current chunk (a new chunk when it is full); none for capacity 0.
  EdgeProperties make(std::size_t capacity);
  // Another holder of the block `held` holds, a block of an arena whose
  // values own no heap memory (the caller's promise): from now on every
  // holder reads it in place and copies it before a write. None when `held`
  // holds no block.
  static EdgeProperties share(EdgeProperties& held) {
    EdgeProperties out;
    if (held.block_ == nullptr) return out;
    if ((held.block_->capacity & EdgeProperties::kSharedBit) == 0) held.block_->capacity |= EdgeProperties::kSharedBit;
    out.block_ = held.block_;
    return out;
  }
  // The same for a holder whose block is marked shared already (a block
  // kept in a table of shared blocks): no header is read.
  static EdgeProperties share_marked(const EdgeProperties& held) {
    EdgeProperties out;
    out.block_ = held.block_;
    return out;
  }
  // The entries of `from` in a block of this arena when they are borrowed
  // from another (a shared block's are copied, the others moved); a block
  // of their own, or none, is kept as it is.
  EdgeProperties hold(EdgeProperties from);
  // Takes over every chunk of `other`, which is left empty.
  void adopt(EdgePropertyBlocks&& other);
  // Told by whoever fills this arena's blocks with values that own heap
  // memory (a text, a list): such blocks must be visited before the arena
  // goes. Carried along when the arena is moved or adopted.
  void note_heap_values() { holds_heap_values_ = true; }
  bool holds_heap_values() const { return holds_heap_values_; }
  // Bytes the chunks take.
  std::size_t bytes() const;
  std::size_t chunk_count() const { return chunks_.size(); }

 private:
  struct Chunk {
    void* at;
    std::size_t bytes;
  };
  void add_chunk(std::size_t at_least);
  void release();

  std::vector<Chunk> chunks_;
  std::size_t used_ = 0;  // bytes used in the last chunk
  std::size_t next_chunk_bytes_ = 0;
  bool holds_heap_values_ = false;
};

}  // namespace tessel::storage
