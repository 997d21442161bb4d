#include "graph/storage/memory/edge_properties.h"

#include <algorithm>
#include <limits>

namespace tessel::storage {

EdgeProperties::Header* EdgeProperties::allocate(std::size_t capacity) {
  if (capacity > std::numeric_limits<std::uint32_t>::max()) throw std::bad_alloc();
  std::allocator<Unit> units;
  Unit* raw = units.allocate(units_for(capacity));
  return std::construct_at(reinterpret_cast<Header*>(raw), Header{0, static_cast<std::uint32_t>(capacity)});
}

void EdgeProperties::deallocate(Header* h) {
  std::allocator<Unit> units;
  units.deallocate(reinterpret_cast<Unit*>(h), units_for(h->capacity));
}

EdgeProperties::EdgeProperties(std::vector<KeyValue>&& entries) {
  if (entries.empty()) return;
  block_ = allocate(entries.size());
  std::uninitialized_move(entries.begin(), entries.end(), data());
  block_->size = static_cast<std::uint32_t>(entries.size());
}

EdgeProperties& EdgeProperties::operator=(const EdgeProperties& other) {
  if (this != &other) *this = EdgeProperties(other);
  return *this;
}

EdgeProperties& EdgeProperties::operator=(EdgeProperties&& other) noexcept {
  if (this != &other) {
    release();
    block_ = std::exchange(other.block_, nullptr);
  }
  return *this;
}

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
  const std::size_t cap = std::max<std::size_t>({need, 2 * capacity(), 2});
  Header* h = allocate(cap);
  if (block_ != nullptr) {
    std::uninitialized_move(begin(), end(), entries(h));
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
  std::destroy(begin(), end());
  block_->size = 0;
}

EdgeProperties::iterator EdgeProperties::insert(const_iterator pos, KeyValue entry) {
  const auto at = static_cast<std::size_t>(pos - begin());
  emplace_back(std::move(entry));
  std::rotate(begin() + at, end() - 1, end());
  return begin() + at;
}

EdgeProperties::iterator EdgeProperties::erase(const_iterator first, const_iterator last) {
  iterator from = begin() + (first - begin());
  if (first == last) return from;
  iterator kept_end = std::move(begin() + (last - begin()), end(), from);
  std::destroy(kept_end, end());
  block_->size = static_cast<std::uint32_t>(kept_end - begin());
  return from;
}

void EdgeProperties::release() {
  if (block_ == nullptr) return;
  std::destroy(begin(), end());
  deallocate(block_);
  block_ = nullptr;
}

bool operator==(const EdgeProperties& a, const EdgeProperties& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace tessel::storage
