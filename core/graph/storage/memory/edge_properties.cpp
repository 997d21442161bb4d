/*
 * Keeps the properties of one edge in a single block behind one pointer, and carves such blocks
 * out of large chunks for a loaded graph. Own and arena blocks share one header, whose top two
 * capacity bits say whether an arena owns the space and whether other holders read it; release()
 * and the writing accessors branch on them. Non-const begin(), end() and data() copy a shared
 * block first, so code that only reads goes through std::as_const. An arena must outlive every
 * block borrowed from it, since freeing its chunks destroys no entries.
 */
#include "graph/storage/memory/edge_properties.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "graph/storage/memory/slot_table.h"

namespace tessel::storage {

EdgeProperties::Header* EdgeProperties::allocate(std::size_t capacity) {
  // A larger count would spill into the two flag bits above the mask.
  if (capacity > kCapacityMask) throw std::bad_alloc();
  std::allocator<Unit> units;
  Unit* raw = units.allocate(units_for(capacity));
  return std::construct_at(reinterpret_cast<Header*>(raw), Header{0, static_cast<std::uint32_t>(capacity)});
}

void EdgeProperties::deallocate(Header* h) {
  std::allocator<Unit> units;
  units.deallocate(reinterpret_cast<Unit*>(h), units_for(h->capacity & kCapacityMask));
}

EdgeProperties::EdgeProperties(std::vector<KeyValue>&& entries) {
  if (entries.empty()) return;
  block_ = allocate(entries.size());
  std::uninitialized_move(entries.begin(), entries.end(), data());
  block_->size = static_cast<std::uint32_t>(entries.size());
}

EdgeProperties& EdgeProperties::operator=(const EdgeProperties& other) {
  // The copy is complete before the old block goes, so a throw while copying leaves this object
  // unchanged.
  if (this != &other) *this = EdgeProperties(other);
  return *this;
}

// Expects block_ to be null, as in the constructors: an earlier block would be overwritten without
// release.
void EdgeProperties::assign_copy(const KeyValue* first, const KeyValue* last) {
  if (first == last) return;
  const auto n = static_cast<std::size_t>(last - first);
  Header* h = allocate(n);
  try {
    std::uninitialized_copy(first, last, entries(h));
  } catch (...) {
    deallocate(h);
    throw;
  }
  h->size = static_cast<std::uint32_t>(n);
  block_ = h;
}

void EdgeProperties::grow(std::size_t need) {
  // A first append gets room for 2 entries, a third one for max(3, 4, 2) = 4; reserve(10) on those
  // 4 gets exactly 10.
  const std::size_t cap = std::max<std::size_t>({need, 2 * capacity(), 2});
  Header* h = allocate(cap);
  if (block_ != nullptr) {
    if (shared()) {
      // Other holders still read these entries: copied, never moved.
      std::uninitialized_copy(std::as_const(*this).begin(), std::as_const(*this).end(), entries(h));
    } else {
      std::uninitialized_move(begin(), end(), entries(h));
    }
    h->size = block_->size;
    release();
  }
  block_ = h;
}

KeyValue& EdgeProperties::append_grown(KeyValue entry) {
  grow(size() + 1);
  KeyValue* at = std::construct_at(end(), std::move(entry));
  ++block_->size;
  return *at;
}

void EdgeProperties::reserve(size_type n) {
  if (n > capacity()) grow(n);
}

void EdgeProperties::clear() {
  if (block_ == nullptr) return;
  // Other holders still read a shared block, so it is let go whole; an unshared one keeps its
  // capacity for reuse.
  if (shared()) {
    release();
    return;
  }
  std::destroy(begin(), end());
  block_->size = 0;
}

EdgeProperties::iterator EdgeProperties::insert(const_iterator pos, KeyValue entry) {
  // The position is taken against the entries as they stand: a shared block
  // is copied by the first writing access.
  const auto at = static_cast<std::size_t>(pos - std::as_const(*this).begin());
  emplace_back(std::move(entry));
  // Inserting D at 1 into A B C appends it, then rotates B C D into D B C.
  std::rotate(begin() + at, end() - 1, end());
  return begin() + at;
}

EdgeProperties::iterator EdgeProperties::erase(const_iterator first, const_iterator last) {
  // Offsets are taken before the non-const begin(), which may replace a shared block and leave
  // first and last pointing into the old one.
  const KeyValue* held = std::as_const(*this).begin();
  const std::ptrdiff_t from_at = first - held, last_at = last - held;
  iterator from = begin() + from_at;
  if (first == last) return from;
  // Erasing [1, 3) of A B C D E moves D E to 1 and 2; the two entries left over at the end are
  // destroyed and size becomes 3.
  iterator kept_end = std::move(begin() + last_at, end(), from);
  std::destroy(kept_end, end());
  block_->size = static_cast<std::uint32_t>(kept_end - begin());
  return from;
}

void EdgeProperties::make_owned() {
  if (!borrowed()) return;
  if (shared()) {
    unshare();
    return;
  }
  if (empty()) {
    release();
    return;
  }
  Header* h = allocate(size());
  std::uninitialized_move(begin(), end(), entries(h));
  h->size = block_->size;
  release();
  block_ = h;
}

void EdgeProperties::unshare() {
  Header* h = allocate(size());
  std::uninitialized_copy(std::as_const(*this).begin(), std::as_const(*this).end(), entries(h));
  h->size = block_->size;
  // The shared entries stay for the other holders (and own nothing).
  block_ = h;
}

void EdgeProperties::release() {
  if (block_ == nullptr) return;
  // Holders are not counted, so none can know it is the last: the entries stay until the arena
  // goes.
  if (shared()) {
    block_ = nullptr;
    return;
  }
  std::destroy(begin(), end());
  // A borrowed block's space belongs to its arena.
  if ((block_->capacity & kBorrowedBit) == 0) deallocate(block_);
  block_ = nullptr;
}

bool operator==(const EdgeProperties& a, const EdgeProperties& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

namespace {

// The first chunk of an arena; each later one doubles, up to kLargestChunk,
// so a graph with few relationship properties takes little and a large load
// takes few chunks, each mapped apart (huge pages where offered).
constexpr std::size_t kFirstChunk = std::size_t{64} << 10;
constexpr std::size_t kLargestChunk = std::size_t{8} << 20;

}  // namespace

EdgePropertyBlocks::EdgePropertyBlocks(EdgePropertyBlocks&& other) noexcept
    : chunks_(std::move(other.chunks_)),
      used_(std::exchange(other.used_, 0)),
      next_chunk_bytes_(std::exchange(other.next_chunk_bytes_, 0)),
      holds_heap_values_(std::exchange(other.holds_heap_values_, false)) {
  other.chunks_.clear();
}

EdgePropertyBlocks& EdgePropertyBlocks::operator=(EdgePropertyBlocks&& other) noexcept {
  if (this != &other) {
    release();
    chunks_ = std::move(other.chunks_);
    other.chunks_.clear();
    used_ = std::exchange(other.used_, 0);
    next_chunk_bytes_ = std::exchange(other.next_chunk_bytes_, 0);
    holds_heap_values_ = std::exchange(other.holds_heap_values_, false);
  }
  return *this;
}

void EdgePropertyBlocks::add_chunk(std::size_t at_least) {
  std::size_t bytes = std::max(next_chunk_bytes_, kFirstChunk);
  next_chunk_bytes_ = std::min(2 * bytes, kLargestChunk);
  // Chunks run 64 KiB, 128 KiB and so on up to 8 MiB; an oversized request enlarges its own chunk
  // without changing the next size.
  bytes = std::max(bytes, at_least);
  // Room is made first, so that push_back cannot throw and lose the new chunk.
  chunks_.reserve(chunks_.size() + 1);
  chunks_.push_back(Chunk{table_bytes(bytes), bytes});
  used_ = 0;
}

EdgeProperties EdgePropertyBlocks::make(std::size_t capacity) {
  EdgeProperties out;
  if (capacity == 0) return out;
  if (capacity > EdgeProperties::kCapacityMask) throw std::bad_alloc();
  // Whole units keep used_ a multiple of the unit size, so the next header stays aligned within
  // the chunk.
  const std::size_t need = EdgeProperties::units_for(capacity) * sizeof(EdgeProperties::Unit);
  if (chunks_.empty() || chunks_.back().bytes - used_ < need) add_chunk(need);
  std::byte* at = static_cast<std::byte*>(chunks_.back().at) + used_;
  used_ += need;
  out.block_ =
      std::construct_at(reinterpret_cast<EdgeProperties::Header*>(at),
                        EdgeProperties::Header{0, static_cast<std::uint32_t>(capacity) | EdgeProperties::kBorrowedBit});
  return out;
}

EdgeProperties EdgePropertyBlocks::hold(EdgeProperties from) {
  if (!from.borrowed()) return from;
  // Room for exactly the entries at hand, so the appends below never grow out of this arena. The
  // flag does not name the arena, so a block already borrowed from this one is placed anew too.
  EdgeProperties out = make(from.size());
  if (from.shared()) {
    // A shared block's entries stay for its other holders.
    for (const KeyValue& entry : std::as_const(from)) out.emplace_back(entry);
  } else {
    for (KeyValue& entry : from) out.emplace_back(std::move(entry));
  }
  return out;
}

void EdgePropertyBlocks::adopt(EdgePropertyBlocks&& other) {
  if (this == &other) return;
  holds_heap_values_ = holds_heap_values_ || std::exchange(other.holds_heap_values_, false);
  if (other.chunks_.empty()) return;
  if (chunks_.empty()) {
    // The move assignment overwrites the flag with the other's, already cleared above, so the
    // joined value is saved around it.
    const bool heap_values = holds_heap_values_;
    *this = std::move(other);
    holds_heap_values_ = heap_values;
    return;
  }
  // The adopted chunks go before the current one, which stays the one to
  // fill.
  chunks_.insert(chunks_.end() - 1, other.chunks_.begin(), other.chunks_.end());
  // Adopting C D into A B gives A C D B, so used_ still describes B; free space left in D is not
  // filled.
  other.chunks_.clear();
  other.used_ = 0;
  other.next_chunk_bytes_ = 0;
}

std::size_t EdgePropertyBlocks::bytes() const {
  std::size_t total = 0;
  for (const Chunk& c : chunks_) total += c.bytes;
  return total;
}

void EdgePropertyBlocks::release() {
  for (const Chunk& c : chunks_) free_table_bytes(c.at, c.bytes);
  chunks_.clear();
  used_ = 0;
  next_chunk_bytes_ = 0;
  holds_heap_values_ = false;
}

}  // namespace tessel::storage
