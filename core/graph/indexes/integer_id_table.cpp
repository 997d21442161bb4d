#include "graph/indexes/integer_id_table.h"

#include <algorithm>

namespace tessel::indexes {
namespace {

// Arrays this short stay arrays whatever their ids' spread.
constexpr std::uint64_t kAlwaysDense = 64;
// The first array's room past its one id.
constexpr std::uint64_t kFirstRoom = 16;
constexpr std::uint64_t kKeyEnd = std::uint64_t{1} << 32;

}  // namespace

void IntegerIdTable::prefetch(std::uint32_t key) const {
  if (const Dense* d = std::get_if<Dense>(&form_)) {
    const std::uint64_t at = std::uint64_t{key} - d->low;
    if (key >= d->low && at < d->nodes.size()) __builtin_prefetch(d->nodes.data() + at);
    return;
  }
  std::get<Hashed>(form_).prefetch(key);
}

bool IntegerIdTable::widen_for(Dense& d, std::uint32_t key) const {
  const bool empty = d.nodes.empty();
  const std::uint64_t need_lo = empty ? key : std::min(d.first, key);
  const std::uint64_t need_hi = std::uint64_t{empty ? key : std::max(d.last, key)} + 1;
  const std::uint64_t needed = need_hi - need_lo;
  const std::uint64_t allowed = std::max<std::uint64_t>(
      kAlwaysDense, 2 * std::max<std::uint64_t>(std::uint64_t{d.count} + 1, std::uint64_t{expected_}));
  if (needed > allowed) return false;
  // Room for more in the direction it grew, so that ids arriving one past
  // the end (or before the start) widen it a few times, not once each. The
  // room may take the array past what the ids' spread is allowed, up to
  // twice that: room bounded by the spread alone would shrink to an id or
  // two as the ids near their sparsest (every other id), and the whole
  // array would then be copied for each new id.
  const std::uint64_t room =
      std::min<std::uint64_t>(std::max<std::uint64_t>(d.nodes.size() / 2, kFirstRoom), 2 * allowed - needed);
  const bool downward = !empty && key < d.first;
  const std::uint64_t new_lo = downward ? (need_lo >= room ? need_lo - room : 0) : need_lo;
  const std::uint64_t new_hi = downward ? need_hi : std::min(need_hi + room, kKeyEnd);
  std::vector<NodeIndex> widened(new_hi - new_lo, kAbsent);
  if (!empty)
    std::copy(d.nodes.begin() + (d.first - d.low), d.nodes.begin() + (d.last - d.low) + 1,
              widened.begin() + static_cast<std::ptrdiff_t>(d.first - new_lo));
  d.nodes = std::move(widened);
  d.low = static_cast<std::uint32_t>(new_lo);
  d.first = static_cast<std::uint32_t>(need_lo);
  d.last = static_cast<std::uint32_t>(need_hi - 1);
  return true;
}

void IntegerIdTable::turn_to_hashing() {
  Hashed hashed;
  hashed.reserve(std::max(size() + 1, expected_));
  for_each([&](std::uint32_t k, NodeIndex n) { hashed.emplace(k, n); });
  form_ = std::move(hashed);
}

void IntegerIdTable::insert_or_assign(std::uint32_t key, NodeIndex node) {
  if (Dense* d = std::get_if<Dense>(&form_)) {
    const bool inside = key >= d->low && std::uint64_t{key} - d->low < d->nodes.size();
    if (node != kAbsent && (inside || widen_for(*d, key))) {
      d->first = std::min(d->first, key);
      d->last = std::max(d->last, key);
      NodeIndex& place = d->nodes[key - d->low];
      if (place == kAbsent) ++d->count;
      place = node;
      return;
    }
    turn_to_hashing();
  }
  std::get<Hashed>(form_).insert_or_assign(key, node);
}

bool IntegerIdTable::erase(std::uint32_t key) {
  if (Dense* d = std::get_if<Dense>(&form_)) {
    const std::uint64_t at = std::uint64_t{key} - d->low;
    if (key < d->low || at >= d->nodes.size() || d->nodes[at] == kAbsent) return false;
    d->nodes[at] = kAbsent;
    --d->count;
    return true;
  }
  return std::get<Hashed>(form_).erase(key) > 0;
}

std::size_t IntegerIdTable::size() const {
  if (const Dense* d = std::get_if<Dense>(&form_)) return d->count;
  return std::get<Hashed>(form_).size();
}

void IntegerIdTable::reserve(std::size_t n) {
  expected_ = n;
  if (Hashed* h = std::get_if<Hashed>(&form_)) h->reserve(n);
}

std::vector<std::pair<std::uint32_t, NodeIndex>> IntegerIdTable::sorted_pairs() const {
  std::vector<std::pair<std::uint32_t, NodeIndex>> out;
  out.reserve(size());
  for_each([&](std::uint32_t k, NodeIndex n) { out.emplace_back(k, n); });
  if (!is_dense()) std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tessel::indexes
