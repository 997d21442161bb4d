/*
 * Orders rows by their sort keys in two ways: a full sort that returns row positions, and a
 * bounded heap that keeps the first k rows offered to it. Both rest on one comparison of key
 * lists, which walks the specs in order and settles null placement before direction. The full sort
 * leaves the keys in place and permutes indexes, switching to plain integer comparison when the
 * keys allow it, and reports progress between steps. For the heap, rows are offered one at a time
 * with a sequence number that breaks ties, and the heap is then consumed to give the sorted
 * result.
 */
#include "graph/languages/cypher/executor/aggregation/sort_keys.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "graph/languages/cypher/planner/conditions.h"
#include "graph/matching/filtering/value_order.h"

namespace tessel::cypher::exec {
namespace {

std::weak_ordering reverse(std::weak_ordering o) {
  if (o == std::weak_ordering::less) return std::weak_ordering::greater;
  if (o == std::weak_ordering::greater) return std::weak_ordering::less;
  return o;
}

// Precondition: v holds an Int64 or a UniqueId. With another type the std::get throws, so score_of
// tests the tag before calling.
std::int64_t integral_of(const Value& v) {
  if (const auto* i = v.as_int()) return *i;
  return static_cast<std::int64_t>(std::get<UniqueId>(v.data()).value);
}

// Stable: insertion for short lists, merge sort beyond.
template <class Less>
void stable_sort_small_or_merge(std::vector<std::size_t>& positions, Less less) {
  if (positions.size() <= 20) {
    for (std::size_t i = 1; i < positions.size(); ++i) {
      std::size_t cur = positions[i];
      std::size_t j = i;
      // The strict less stops the shift at an equal element, which is what keeps ties in their
      // earlier order.
      while (j > 0 && less(cur, positions[j - 1])) {
        positions[j] = positions[j - 1];
        --j;
      }
      positions[j] = cur;
    }
    return;
  }
  std::stable_sort(positions.begin(), positions.end(), less);
}

}  // namespace

SortKeySpec sort_key_spec(const OrderItem& item) {
  SortKeySpec s;
  s.ascending = item.ascending;
  // Without an explicit NULLS clause, nulls count as the largest value: last when ascending, first
  // when descending.
  s.nulls_last = item.nulls ? *item.nulls == NullsOrder::Last : item.ascending;
  return s;
}

std::vector<SortKeySpec> sort_key_specs(const std::vector<OrderItem>& items) {
  std::vector<SortKeySpec> out;
  out.reserve(items.size());
  for (const OrderItem& item : items) out.push_back(sort_key_spec(item));
  return out;
}

std::weak_ordering compare_values_total(const Value& a, const Value& b) {
  return filtering::compare_values_total(a, b);
}

// The first key that differs decides. A list shorter than specs is read as if padded with nulls,
// and keys beyond specs are ignored.
std::weak_ordering compare_sort_keys(std::span<const Value> a, std::span<const Value> b,
                                     std::span<const SortKeySpec> specs) {
  static const Value kNull;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    const Value& x = i < a.size() ? a[i] : kNull;
    const Value& y = i < b.size() ? b[i] : kNull;
    if (x.is_null() && y.is_null()) continue;
    // Returned without passing through reverse(): nulls_last already states the final place, so
    // flipping it for a descending key would put nulls at the wrong end.
    if (x.is_null()) return specs[i].nulls_last ? std::weak_ordering::greater : std::weak_ordering::less;
    if (y.is_null()) return specs[i].nulls_last ? std::weak_ordering::less : std::weak_ordering::greater;
    std::weak_ordering o = std::weak_ordering::equivalent;
    if (const auto* sx = x.as_string(); sx && y.as_string()) {
      int c = sx->compare(*y.as_string());
      o = c < 0 ? std::weak_ordering::less : c > 0 ? std::weak_ordering::greater : std::weak_ordering::equivalent;
    } else {
      o = compare_values_total(x, y);
    }
    if (o != std::weak_ordering::equivalent) return specs[i].ascending ? o : reverse(o);
  }
  return std::weak_ordering::equivalent;
}

namespace {

// Every key of every list an Int64 (none missing): then the lists compare
// as their integers do, item by item, which is what compare_sort_keys gives
// them. Their integers, row after row, in `out`.
bool integer_keys(std::span<const Value> flat, std::size_t width, std::size_t n, std::vector<std::int64_t>& out) {
  // An empty flat list with n * width above zero fails here, which is how sorted_positions
  // declines the integer path. On a false return `out` may be partly filled and must not be used.
  if (flat.size() != n * width) return false;
  out.resize(flat.size());
  for (std::size_t i = 0; i < flat.size(); ++i) {
    const std::int64_t* v = flat[i].as_int();
    if (v == nullptr) return false;
    out[i] = *v;
  }
  return true;
}

// Result[i] is the index of the row that belongs at place i: keys 30, 10, 20 ascending give 1, 2,
// 0. `less` must be a strict weak ordering over row indexes. `progress` gets the number of
// positions placed by the step just done, so a long sort reports n for the run phase and n again
// for each merge pass.
template <class Less>
Result<std::vector<std::size_t>> sort_positions(std::size_t n, Less less,
                                                absl::FunctionRef<Result<void>(std::uint64_t placed)> progress) {
  std::vector<std::size_t> positions(n);
  for (std::size_t i = 0; i < n; ++i) positions[i] = i;
  if (n < 2) return positions;
  if (n <= kSortRun) {
    stable_sort_small_or_merge(positions, less);
    TESSEL_TRY(progress(n));
    return positions;
  }
  // A stable merge sort whose steps are short enough to be checked between:
  // sorted runs, then passes that merge neighbouring runs (a merge takes from
  // the left run on ties, so the order equals that of one stable sort).
  for (std::size_t begin = 0; begin < n; begin += kSortRun) {
    const std::size_t end = std::min(n, begin + kSortRun);
    std::stable_sort(positions.begin() + begin, positions.begin() + end, less);
    TESSEL_TRY(progress(end - begin));
  }
  std::vector<std::size_t> merged(n);
  for (std::size_t width = kSortRun; width < n; width *= 2) {
    for (std::size_t begin = 0; begin < n; begin += 2 * width) {
      // Clamping to n handles the tail. With three full runs, the first pass merges runs 0 and 1,
      // while run 2 has middle == end and is merged with an empty range. That copy is needed,
      // because the swap below makes `merged` the current order and a skipped tail would be lost.
      const std::size_t middle = std::min(n, begin + width);
      const std::size_t end = std::min(n, begin + 2 * width);
      std::merge(positions.begin() + begin, positions.begin() + middle, positions.begin() + middle,
                 positions.begin() + end, merged.begin() + begin, less);
      TESSEL_TRY(progress(end - begin));
    }
    positions.swap(merged);
  }
  return positions;
}

// The sort of n key lists of `width` keys each, read through key_list(i);
// over integers alone when every key is one.
template <class KeyList>
Result<std::vector<std::size_t>> sort_key_lists(std::size_t n, std::span<const Value> flat, std::size_t width,
                                                KeyList key_list, std::span<const SortKeySpec> specs,
                                                absl::FunctionRef<Result<void>(std::uint64_t placed)> progress) {
  std::vector<std::int64_t> ints;
  // width must cover specs: with fewer keys per row, ints[a * width + k] would read into the next
  // row, where compare_sort_keys would see a null instead.
  if (width >= specs.size() && !specs.empty() && integer_keys(flat, width, n, ints)) {
    const std::size_t used = specs.size();
    return sort_positions(
        n,
        [&](std::size_t a, std::size_t b) {
          for (std::size_t k = 0; k < used; ++k) {
            const std::int64_t x = ints[a * width + k], y = ints[b * width + k];
            if (x != y) return specs[k].ascending ? x < y : x > y;
          }
          return false;
        },
        progress);
  }
  return sort_positions(
      n,
      [&](std::size_t a, std::size_t b) {
        return compare_sort_keys(key_list(a), key_list(b), specs) == std::weak_ordering::less;
      },
      progress);
}

}  // namespace

Result<std::vector<std::size_t>> sorted_positions(const std::vector<std::vector<Value>>& keys,
                                                  std::span<const SortKeySpec> specs,
                                                  absl::FunctionRef<Result<void>(std::uint64_t placed)> progress) {
  const std::size_t n = keys.size();
  const std::size_t width = n == 0 ? 0 : keys.front().size();
  bool even = true;
  for (const std::vector<Value>& k : keys) even = even && k.size() == width;
  // Integer keys are compared from one flat list.
  std::vector<Value> flat;
  // Checking the first key avoids copying the lists when the integer path is already ruled out.
  // The earlier conditions make front().front() valid: n >= 2 gives a first row, and width >=
  // specs.size() > 0 gives it a key.
  if (even && width >= specs.size() && !specs.empty() && n >= 2 && keys.front().front().as_int() != nullptr) {
    flat.reserve(n * width);
    for (const std::vector<Value>& k : keys) flat.insert(flat.end(), k.begin(), k.end());
  }
  return sort_key_lists(
      n, flat, width, [&](std::size_t i) { return std::span<const Value>(keys[i]); }, specs, progress);
}

// Row i occupies keys[i * width] up to keys[(i + 1) * width], so keys must hold at least n * width
// values.
Result<std::vector<std::size_t>> sorted_positions(std::span<const Value> keys, std::size_t n, std::size_t width,
                                                  std::span<const SortKeySpec> specs,
                                                  absl::FunctionRef<Result<void>(std::uint64_t placed)> progress) {
  return sort_key_lists(
      n, keys, width, [&](std::size_t i) { return keys.subspan(i * width, width); }, specs, progress);
}

// ---- top-k ----

namespace {

// A cheap number for the first key, signed so that smaller orders first: descending, 5 scores -5
// and 3 scores -3, so 5 comes ahead. NaN means no score (no keys, a null, a string and so on) and
// sends entry_less to the full comparison.
double score_of(const TopKHeap& heap, std::span<const Value> keys) {
  if (keys.empty()) return std::numeric_limits<double>::quiet_NaN();
  const Value& v = keys[0];
  if (const double* d = v.as_float()) return heap.weight * *d;
  if (v.tag() == ValueTag::Int64 || v.tag() == ValueTag::UniqueId)
    return heap.weight * static_cast<double>(integral_of(v));
  return std::numeric_limits<double>::quiet_NaN();
}

// True when entry (keys, seq, score) a orders before b.
bool entry_less(const TopKHeap& heap, std::span<const Value> ak, std::uint64_t aseq, double ascore,
                std::span<const Value> bk, std::uint64_t bseq, double bscore) {
  // Scores decide only when they differ. Large integers can round to the same double, for example
  // 2^53 and 2^53 + 1, so equal scores fall through to the exact keys.
  if (!std::isnan(ascore) && !std::isnan(bscore) && ascore != bscore) return ascore < bscore;
  auto o = compare_sort_keys(ak, bk, heap.specs);
  if (o != std::weak_ordering::equivalent) return o == std::weak_ordering::less;
  // On equal keys the lower seq orders first, so the result is that of a stable sort when seq
  // follows input order.
  return aseq < bseq;
}

bool entry_less(const TopKHeap& heap, const TopKEntry& a, const TopKEntry& b) {
  return entry_less(heap, a.keys, a.seq, a.score, b.keys, b.seq, b.score);
}

}  // namespace

TopKHeap::TopKHeap(std::vector<SortKeySpec> s, std::uint64_t capacity) : specs(std::move(s)), k(capacity) {
  // The reservation is capped so that a huge k does not allocate up front; entries grow beyond it
  // as rows arrive.
  entries.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(k, 1024)));
  // With no specs the weight is NaN, hence so is every score, and seq alone decides which entries
  // stay.
  weight = specs.empty() ? std::numeric_limits<double>::quiet_NaN() : (specs[0].ascending ? 1.0 : -1.0);
}

// entries is a binary heap with the entry that orders last at e[0], the one to evict. With k = 2
// ascending, offers 5, 3, 4 first give [5, 3]; then 4 orders before 5 and replaces it, leaving [4,
// 3].
void topk_offer(TopKHeap& heap, std::span<const Value> keys, std::uint64_t seq, std::uint64_t payload) {
  if (heap.k == 0) return;
  double score = score_of(heap, keys);
  auto& e = heap.entries;
  if (e.size() < heap.k) {
    e.push_back(TopKEntry{std::vector<Value>(keys.begin(), keys.end()), seq, score, payload});
    std::size_t i = e.size() - 1;
    while (i > 0) {
      std::size_t parent = (i - 1) / 2;
      if (!entry_less(heap, e[parent], e[i])) break;
      std::swap(e[parent], e[i]);
      i = parent;
    }
    return;
  }
  // A full heap rejects a row that does not order before its current last entry, before copying
  // any keys.
  if (!entry_less(heap, keys, seq, score, e[0].keys, e[0].seq, e[0].score)) return;
  e[0].keys.assign(keys.begin(), keys.end());
  e[0].seq = seq;
  e[0].score = score;
  e[0].payload = payload;
  std::size_t i = 0;
  // Sift down: the new root may no longer order last, so it swaps with the later-ordering child
  // until neither child orders after it.
  for (;;) {
    std::size_t largest = i;
    std::size_t l = 2 * i + 1, r = 2 * i + 2;
    if (l < e.size() && entry_less(heap, e[largest], e[l])) largest = l;
    if (r < e.size() && entry_less(heap, e[largest], e[r])) largest = r;
    if (largest == i) break;
    std::swap(e[i], e[largest]);
    i = largest;
  }
}

// Heap order is not sorted order, so the entries are sorted here by the same keys and seq
// tie-break as entry_less. The heap is taken by value because its keys are moved into the result,
// after the sort has finished reading them.
std::vector<std::pair<std::vector<Value>, std::uint64_t>> topk_into_sorted(TopKHeap heap) {
  std::vector<std::size_t> positions(heap.entries.size());
  for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = i;
  stable_sort_small_or_merge(positions, [&](std::size_t a, std::size_t b) {
    const TopKEntry& x = heap.entries[a];
    const TopKEntry& y = heap.entries[b];
    auto o = compare_sort_keys(x.keys, y.keys, heap.specs);
    if (o != std::weak_ordering::equivalent) return o == std::weak_ordering::less;
    return x.seq < y.seq;
  });
  std::vector<std::pair<std::vector<Value>, std::uint64_t>> out;
  out.reserve(positions.size());
  for (std::size_t p : positions) out.emplace_back(std::move(heap.entries[p].keys), heap.entries[p].payload);
  return out;
}

}  // namespace tessel::cypher::exec
