// The column filter: the fast path of a filter scan over nodes whose
// properties live in their type's column store. Per row it answers pass,
// fail or undecided by reading the columns directly (raw integers, text
// bytes without building strings, the other kinds through a raw view of
// the column); only undecided rows go through the general condition test. Also the chunked parallel collection those
// scans run on the query worker pool.
//
// A filter is built for one single-layer store without a mapped base or
// overflow records, so every cell a property read could give is the
// column's own; other stores get no filter and all their rows are tested
// the general way.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "datatypes/result.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/fluent/conditions.h"
#include "graph/fluent/fluent_types.h"
#include "graph/storage/column_store/column_store.h"
#include "graph/storage/column_store/column_view.h"
#include "graph/storage/node_view/node_view.h"

namespace tessel::fluent {

enum class RowDecision : std::uint8_t { Fail = 0, Pass = 1, Undecided = 2 };

struct ColumnPredicate {
  // StringFast: the text test on the string column's bytes. Typed: an
  // integer test on the Int64 column (an IntOp), else the general
  // condition test of the value the column's view gives (a key without a
  // column reads as missing).
  enum class Mode : std::uint8_t { StringFast, Typed };
  // What the predicate reads: a property column, or the store's id or title
  // column (which a node's record overrides when it holds a value itself).
  enum class Field : std::uint8_t { Property, Id, Title };
  enum class IntOp : std::uint8_t { None, Greater, GreaterEqual, Less, LessEqual, Equal, Range };
  // The store's column of the key (StringFast and an IntOp read it; may be
  // null otherwise) and the key the general test reads.
  const storage::TypedColumn* column = nullptr;
  storage::ColumnView view;  // of `column`, when there is one
  InternedKey key{};
  IntOp op = IntOp::None;
  bool lower_inclusive = false;
  bool upper_inclusive = false;
  std::int64_t bound = 0;  // the lower bound of a range
  std::int64_t upper = 0;
  const FilterCondition* condition = nullptr;
  // Evaluated on marked rows too.
  bool tolerant = false;
  Mode mode = Mode::Typed;
  Field field = Field::Property;
};

struct ColumnFilter {
  const storage::ColumnStore* store = nullptr;
  std::vector<ColumnPredicate> predicates;  // all must pass
  std::uint32_t row_count = 0;              // rows at or beyond are undecided
  // A row is marked at or beyond marked_bound, or when its byte is
  // non-zero; a row below the bound past the byte list is unmarked.
  std::span<const std::uint8_t> marked_rows;
  std::uint32_t marked_bound = 0;
  // Decide only rows whose properties the caller says are columnar.
  bool requires_columnar = false;
  // Some predicate reads the id or title column.
  bool reads_node_fields = false;
};

// The filter of a condition map for the nodes of one type kept in `store`
// (removed rows marked); none when the store's shape or a condition on
// "type" calls for the general test. Conditions on the id and the title
// (or their aliases) read the store's id and title columns. The store and
// the map must outlive the filter.
std::optional<ColumnFilter> build_column_filter(const DirGraph& g, const storage::ColumnStore& store,
                                                std::string_view type_name, const ConditionMap& conditions);

RowDecision column_filter_row(const ColumnFilter& filter, bool columnar, std::uint32_t row, const RegexCache& cache);
// The decision for one node: undecided when the filter reads the id or
// title column and the node's record holds an id or title of its own.
RowDecision column_filter_node(const ColumnFilter& filter, const storage::NodeView& view, const RegexCache& cache);

// The text tests a string predicate can carry: Equals (equal bytes, or one
// side the other in the one-entry list form ["x"]), StartsWith, Contains
// and EndsWith. An empty prefix or suffix matches every text.
bool string_condition_matches(const FilterCondition& condition, std::string_view cell);

// Runs work over consecutive chunks of `items` (the last may be shorter)
// on the query worker pool and returns the chunk results concatenated in
// chunk order, or the first failure recorded (later chunks then do not
// start). REQUIRES: chunk_size >= 1.
Result<std::vector<NodeIndex>> parallel_chunk_collect(
    std::span<const NodeIndex> items, std::size_t chunk_size,
    const std::function<Result<std::vector<NodeIndex>>(std::span<const NodeIndex>)>& work);

// The chunk size of a scan: the candidate count over four chunks per pool
// thread, rounded up, at least 1.
std::size_t scan_chunk_size(std::size_t candidates);

}  // namespace tessel::fluent
