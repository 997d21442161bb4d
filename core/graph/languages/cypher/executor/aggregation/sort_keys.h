// The one order of ORDER BY key lists, and the bounded top-k selection built
// on it.
//
//   compare_sort_keys   key lists compared item by item; a Null key is placed
//                       by its item's nulls-last flag whatever the direction;
//                       other keys by the total value order, reversed for DESC.
//   TopKHeap            keeps the k smallest rows under (keys, arrival order);
//                       topk_into_sorted gives exactly the first k rows of a
//                       stable full sort of everything offered.
//
// None of these fails on its own: the orders are total on every input. A long
// sort reports its progress to a check that may stop it.
#pragma once

#include <compare>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "absl/functional/function_ref.h"
#include "datatypes/result.h"
#include "datatypes/value.h"
#include "graph/languages/cypher/parser/expression.h"

namespace tessel::cypher::exec {

// Per ORDER BY item: its direction, and whether Nulls go last (an unset
// NULLS clause means last for ASC and first for DESC).
struct SortKeySpec {
  bool ascending = true;
  bool nulls_last = true;
  friend bool operator==(const SortKeySpec&, const SortKeySpec&) = default;
};

SortKeySpec sort_key_spec(const OrderItem& item);
std::vector<SortKeySpec> sort_key_specs(const std::vector<OrderItem>& items);

// The total order of two values across kinds, the fluent engine's one
// order: by kind rank (maps, nodes, node references, relationships, lists,
// paths, dates and datetimes, durations, points, texts, booleans, numbers,
// Null last), then within the rank; numbers (UniqueId, Int64, Float64)
// compare by exact value as one kind (NaN after every number, equal to NaN;
// 1 equals 1.0), and elements inside lists and maps by this same order, so a
// Null inside a list sorts after every value there too.
std::weak_ordering compare_values_total(const Value& a, const Value& b);

// Compares the first specs.size() keys of two key lists; a missing key reads
// as Null.
std::weak_ordering compare_sort_keys(std::span<const Value> a, std::span<const Value> b,
                                     std::span<const SortKeySpec> specs);

// Sorts the positions 0..n-1 of n key lists stably under compare_sort_keys.
// Long lists are sorted in runs of kSortRun positions that are then merged
// pairwise; after each run and each merge `progress` is told how many
// positions it placed, and its failure stops the sort.
inline constexpr std::size_t kSortRun = 4096;
Result<std::vector<std::size_t>> sorted_positions(const std::vector<std::vector<Value>>& keys,
                                                  std::span<const SortKeySpec> specs,
                                                  absl::FunctionRef<Result<void>(std::uint64_t placed)> progress);
// The same over n key lists laid end to end, `width` keys each.
Result<std::vector<std::size_t>> sorted_positions(std::span<const Value> keys, std::size_t n, std::size_t width,
                                                  std::span<const SortKeySpec> specs,
                                                  absl::FunctionRef<Result<void>(std::uint64_t placed)> progress);

struct TopKEntry {
  std::vector<Value> keys;
  std::uint64_t seq = 0;
  double score = 0;
  std::uint64_t payload = 0;
};

// A max-heap of at most k entries; the root is the worst row held.
struct TopKHeap {
  std::vector<SortKeySpec> specs;
  std::vector<TopKEntry> entries;
  std::uint64_t k = 0;
  double weight = 0;

  TopKHeap(std::vector<SortKeySpec> specs, std::uint64_t k);
};

// Offers one row; its key list is copied only when the row is taken in.
void topk_offer(TopKHeap& heap, std::span<const Value> keys, std::uint64_t seq, std::uint64_t payload);
// The rows held, best first: by keys, ties by arrival.
std::vector<std::pair<std::vector<Value>, std::uint64_t>> topk_into_sorted(TopKHeap heap);

}  // namespace tessel::cypher::exec
