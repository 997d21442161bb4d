// TypeIndex: the nodes of each node type, in insertion order.
//
// A type's list is a TypeBucket, a stack of shared levels read as their
// concatenation. Copying the index (when the graph is copied) shares every
// level; a writer that finds its top level shared pushes a new level instead
// of copying the list, so copies never see each other's appends. A bucket
// holds at most 32 levels: a push beyond that first flattens the bucket into
// one private level.
//
// Invariant: a level is changed in place only while this bucket is its sole
// holder (CowRef use count 1; there are no weak references).
//
// The index has no lock of its own: it is read and changed under the graph
// container's rules (readers share an immutable graph; one writer holds it
// exclusively).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datatypes/result.h"
#include "graph/indexes/id_map.h"
#include "graph/indexes/name_hash.h"
#include "graph/storage/cow_ref.h"

namespace tessel::indexes {

using NodeList = std::vector<NodeIndex>;
using TypeLevel = CowRef<NodeList>;

// A bucket never holds more levels than this before it is flattened.
inline constexpr std::size_t kMaxTypeLevels = 32;

struct TypeBucket {
  std::vector<TypeLevel> levels;  // first to top
  // Known to ascend strictly by node index. Appends keep it up to date and
  // removals cannot break it; a list edited in place through
  // TypeIndex::bucket_mut is no longer known to ascend.
  bool ascending = true;

  std::size_t size() const;
  NodeList to_vector() const;
};

// The borrowed answer for one type: Flat (the single level of a bucket),
// Mapped (the type's array inside a mapped type index file), Layered (the
// levels of a bucket with zero or two or more levels, in order) or
// MappedWithOverlay (the mapped array, then the levels of the type's
// overlay). Valid while the index is not changed.
class NodeSlice {
 public:
  enum class Kind : std::uint8_t { Flat, Mapped, Layered, MappedWithOverlay };

  NodeSlice(Kind kind, std::vector<std::span<const NodeIndex>> parts);

  Kind kind() const { return kind_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::vector<std::span<const NodeIndex>>& parts() const { return parts_; }
  NodeIndex operator[](std::size_t i) const;
  NodeList to_vector() const;

  class iterator {
   public:
    using value_type = NodeIndex;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(const NodeSlice* s, std::size_t part, std::size_t pos) : slice_(s), part_(part), pos_(pos) { settle(); }
    NodeIndex operator*() const { return slice_->parts_[part_][pos_]; }
    iterator& operator++() {
      ++pos_;
      settle();
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const iterator& o) const { return part_ == o.part_ && pos_ == o.pos_; }

   private:
    void settle() {
      while (slice_ != nullptr && part_ < slice_->parts_.size() && pos_ >= slice_->parts_[part_].size()) {
        ++part_;
        pos_ = 0;
      }
    }
    const NodeSlice* slice_ = nullptr;
    std::size_t part_ = 0;
    std::size_t pos_ = 0;
  };
  iterator begin() const { return iterator(this, 0, 0); }
  iterator end() const { return iterator(this, parts_.size(), 0); }

 private:
  Kind kind_;
  std::vector<std::span<const NodeIndex>> parts_;
  std::size_t size_ = 0;
};

// A value never handed out before (process-wide, never zero).
std::uint64_t next_type_index_stamp();

// --- Bucket primitives ---

// Folds the bucket into one uniquely owned level (only concatenates).
void flatten_levels(TypeBucket& bucket);
// The bucket's single private level, flattening first when needed.
Result<NodeList*> flatten_type_bucket(TypeBucket& bucket);
// Appends one node: to a private top level, else as a new level, else (at 32
// levels) after flattening.
Result<void> push_to_bucket(TypeBucket& bucket, NodeIndex node);
// Removes every occurrence of node from a private top level that holds it;
// false when there is no such level.
bool remove_from_top_level(TypeBucket& bucket, NodeIndex node);

struct MappedTypeIndex;  // type_index_file.h
struct MappedTypeEntry;

// Besides its own buckets (`owned`), an index may rest on a mapped type
// index file: a type the file lists reads from the file, followed by the
// levels of its overlay when nodes were appended to it since; a type in
// `removed` is hidden although the file lists it. A type is in at most one
// of owned, overlays and removed; its mapped nodes move into an owned bucket
// only when an edit needs a flat list.
class TypeIndex {
 public:
  TypeIndex() = default;
  TypeIndex(const TypeIndex&) = default;
  TypeIndex& operator=(const TypeIndex&) = default;
  // A moved-from index is empty under a fresh stamp.
  TypeIndex(TypeIndex&& other) noexcept
      : owned_(std::move(other.owned_)),
        overlays_(std::move(other.overlays_)),
        removed_(std::move(other.removed_)),
        mapped_(std::move(other.mapped_)),
        stamp_(other.stamp_) {
    other.reset_moved_from();
  }
  TypeIndex& operator=(TypeIndex&& other) noexcept {
    owned_ = std::move(other.owned_);
    overlays_ = std::move(other.overlays_);
    removed_ = std::move(other.removed_);
    mapped_ = std::move(other.mapped_);
    stamp_ = other.stamp_;
    other.reset_moved_from();
    return *this;
  }
  // An index resting entirely on the file: nothing owned, overlaid or hidden.
  static TypeIndex from_mmap(std::shared_ptr<const MappedTypeIndex> mapped);

  // --- Reads ---
  std::optional<NodeSlice> nodes_of_type(std::string_view type) const;
  // A type whose nodes were all removed still exists.
  bool has_node_type(std::string_view type) const;
  // The type's list as a bucket sharing this index's levels (no node is
  // copied; a later write to the index leaves the copy as it was). A type
  // read from the mapped file comes as a copy of its nodes.
  std::optional<TypeBucket> shared_bucket(std::string_view type) const;
  std::size_t type_count() const;
  // The owned types first, then the mapped file's others.
  std::vector<std::pair<std::string_view, NodeSlice>> entries() const;
  std::vector<std::string_view> type_names() const;
  // The path of the mapped file while the index is exactly that file
  // (nothing owned, overlaid or hidden); none otherwise.
  std::optional<std::string> unchanged_source_path() const;
  const MappedTypeIndex* mapped() const { return mapped_.get(); }

  // --- Writes ---
  Result<void> append(std::string_view type, NodeIndex node);
  // Appends nodes first, first + 1, ... first + count - 1, as that many
  // appends would.
  Result<void> append_run(std::string_view type, NodeIndex first, std::size_t count);
  // The type's list as one private vector for direct editing; a missing type
  // is created empty. The list is no longer known to ascend.
  Result<NodeList*> bucket_mut(std::string_view type);
  Result<void> remove_node(std::string_view type, NodeIndex node);
  // Keeps the first `length` nodes of the type's list (its order, and
  // whether it ascends, stay as they were); a shorter list or a missing
  // type is left alone.
  Result<void> truncate(std::string_view type, std::size_t length);
  // Batch removal, step one: the (position, node) pairs of the requested
  // nodes, sorted by position; none when one is missing or asked twice.
  Result<std::optional<std::vector<std::pair<std::size_t, NodeIndex>>>> locate_nodes(std::string_view type,
                                                                                     std::span<const NodeIndex> nodes);
  // Batch removal, step two. REQUIRES: positions ascending and distinct.
  Result<void> remove_positions(std::string_view type, std::span<const std::size_t> positions);
  // Merges, in every bucket, the levels that this copy alone holds.
  void compact_levels();
  // Replaces the whole index with owned lists (the mapped file is let go).
  void replace_all(NameMap<NodeList> lists);
  // Lists no type afterwards; a mapped file's types are hidden, the
  // mapping kept.
  void clear();
  // Removes a type; its list when it had one.
  std::optional<NodeList> remove_type(std::string_view type);

  // Changes with every write: each write takes a value no index has held
  // before, so two indexes with one stamp (a copy and its source before
  // either is written) list the same nodes.
  std::uint64_t stamp() const { return stamp_; }

  // Test access.
  const TypeBucket* bucket(std::string_view type) const {
    auto it = owned_.find(type);
    return it == owned_.end() ? nullptr : &it->second;
  }

 private:
  void touch() { stamp_ = next_type_index_stamp(); }
  void reset_moved_from() {
    owned_.clear();
    overlays_.clear();
    removed_.clear();
    mapped_.reset();
    touch();
  }
  // The type's bucket flattened into one private level, its order kept.
  Result<TypeBucket*> flattened(std::string_view type);
  // The mapped file's entry of a type, or null.
  const MappedTypeEntry* mapped_entry(std::string_view type) const;
  // Moves a type that only the mapped file (and its overlay) lists into an
  // owned bucket of one level; false when there is no such type.
  bool materialize(std::string_view type);

  NameMap<TypeBucket> owned_;
  NameMap<TypeBucket> overlays_;
  NameSet removed_;
  std::shared_ptr<const MappedTypeIndex> mapped_;
  std::uint64_t stamp_ = next_type_index_stamp();
};

}  // namespace tessel::indexes
