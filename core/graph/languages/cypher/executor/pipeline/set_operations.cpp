// UNION, INTERSECT and EXCEPT: the rows made so far (the left arm) combined
// with the rows of the right arm, a whole query run under the same context.
// Rows are the same row when their values over the columns are equal (a
// hash finds candidates, the values decide), so two distinct rows are never
// merged by a hash collision.
#include <fmt/format.h>

#include <algorithm>

#include <absl/container/flat_hash_set.h>

#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/pipeline/clause_pipeline.h"
#include "graph/languages/cypher/executor/pipeline/clauses.h"
#include "graph/languages/cypher/executor/pipeline/query_result.h"
#include "graph/languages/cypher/executor/pipeline/result_rows.h"
#include "graph/languages/cypher/parser/display_text.h"
#include "graph/parallel/parallel_routines.h"

namespace tessel::cypher::exec {
namespace {

using RowValues = std::vector<Value>;

// A UNION of at least this many rows reads and hashes them on the query's
// worker pool (when the statement may use it), in pieces of kUnionPieceRows.
constexpr std::size_t kParallelUnionRows = 4096;
constexpr std::size_t kUnionPieceRows = 2048;
using RowIdentity = absl::flat_hash_set<RowValues, ValueListHash, ValueListEq>;

// A row looked up among the kept ones, with its hash made once.
struct UnionCandidateRow {
  const RowValues* values;
  std::size_t hash;
};
// Positions in the kept rows, hashed by the rows' values (each row's hash
// kept beside it, so that growing the set hashes no row again).
struct UnionRowHash {
  using is_transparent = void;
  const std::vector<std::size_t>* hashes;
  std::size_t operator()(std::size_t i) const { return (*hashes)[i]; }
  std::size_t operator()(const UnionCandidateRow& c) const { return c.hash; }
};
struct UnionRowEq {
  using is_transparent = void;
  const std::vector<RowValues>* rows;
  bool operator()(std::size_t a, std::size_t b) const { return ValueListEq()((*rows)[a], (*rows)[b]); }
  bool operator()(const UnionCandidateRow& c, std::size_t b) const { return ValueListEq()(*c.values, (*rows)[b]); }
  bool operator()(std::size_t a, const UnionCandidateRow& c) const { return ValueListEq()((*rows)[a], *c.values); }
};
using UnionKeptRows = absl::flat_hash_set<std::size_t, UnionRowHash, UnionRowEq>;

std::string_view kind_name(UnionKind kind) {
  switch (kind) {
    case UnionKind::Union: return "UNION";
    case UnionKind::Intersect: return "INTERSECT";
    case UnionKind::Except: return "EXCEPT";
  }
  return "UNION";
}

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    for (char c : names[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

// Whether a UNION's arms both left their rows deferred under the same
// items (the same expressions, in the same order, under the same distinct
// column names): evaluated on any row of either arm, those items give what
// that row's own arm gives it.
bool unites_deferred_rows(const UnionClause& clause, const RowSet& left, const QueryResult& right) {
  if (clause.kind != UnionKind::Union || !left.deferred_items || !right.lazy_rows || left.columns.empty() ||
      left.columns != right.columns)
    return false;
  const std::vector<ReturnItem>& ours = *left.deferred_items;
  const std::vector<ReturnItem>& theirs = right.pending_items;
  if (ours.size() != left.columns.size() || theirs.size() != ours.size()) return false;
  for (std::size_t c = 0; c < ours.size(); ++c) {
    if (std::count(left.columns.begin(), left.columns.end(), left.columns[c]) != 1) return false;
    if (canonical_expression_key(ours[c].expression) != canonical_expression_key(theirs[c].expression)) return false;
  }
  return true;
}

// Row positions over both arms, hashed and compared by their cells in a
// table of `width` cells a row.
struct DeferredRowHash {
  const std::vector<std::size_t>* hashes;
  std::size_t operator()(std::size_t r) const { return (*hashes)[r]; }
};
struct DeferredRowEq {
  const std::vector<Value>* cells;
  std::size_t width;
  bool operator()(std::size_t a, std::size_t b) const {
    for (std::size_t c = 0; c < width; ++c)
      if (!value_equals((*cells)[a * width + c], (*cells)[b * width + c])) return false;
    return true;
  }
};

// The UNION of two arms that unites_deferred_rows admits. UNION ALL keeps
// every row of both arms deferred, read by the items when the result is
// read. UNION reads each row's values once, by the items, and keeps the
// value row of the first row of each distinct set of values, in order; rows
// are compared as ValueListEq compares value rows.
Result<SetOperationRows> deferred_union(const ExecutionContext& ctx, const UnionClause& clause, RowSet left,
                                        QueryResult& right) {
  std::vector<BindingRow>& right_rows = *right.lazy_rows;
  TESSEL_TRY(check_row_budget(*ctx.budget, left.rows.size(), right_rows.size(), "UNION"));
  SetOperationRows combined;
  if (clause.all) {
    RowSet& out = combined.deferred.emplace();
    out.columns = std::move(left.columns);
    out.deferred_items = std::move(left.deferred_items);
    out.rows = std::move(left.rows);
    out.rows.insert(out.rows.end(), std::make_move_iterator(right_rows.begin()),
                    std::make_move_iterator(right_rows.end()));
    return combined;
  }
  const std::vector<ReturnItem>& items = *left.deferred_items;
  const std::size_t width = items.size();
  const std::size_t left_n = left.rows.size();
  const std::size_t total = left_n + right_rows.size();
  std::vector<Value> cells(total * width);
  std::vector<std::size_t> hashes(total);
  // Rows [begin, end) of both arms taken as one sequence, each read by the
  // items and hashed as ValueListHash hashes the row's values; `reads`
  // belongs to the calling thread.
  auto read_rows = [&](PendingItemReads& reads, std::size_t begin, std::size_t end) -> Result<void> {
    for (std::size_t r = begin; r < end; ++r) {
      const bool on_left = r < left_n;
      const std::vector<BindingRow>& arm = on_left ? left.rows : right_rows;
      const std::size_t i = on_left ? r : r - left_n;
      reads.prefetch_ahead(arm, i, on_left ? std::min(end, left_n) : end - left_n);
      std::size_t h = width;
      for (std::size_t c = 0; c < width; ++c) {
        Value& cell = cells[r * width + c];
        cell = reads.read(arm[i], c);
        h = h * 1000003u ^ value_hash(cell);
      }
      hashes[r] = h;
    }
    return {};
  };
  if (ctx.parallel && ctx.parallel_key_reads && total >= kParallelUnionRows) {
    // Every row is read and hashed into its own place, so the pieces may
    // run in any order; the first occurrences are then kept in row order.
    std::vector<std::pair<std::size_t, std::size_t>> pieces;
    for (std::size_t begin = 0; begin < total; begin += kUnionPieceRows)
      pieces.emplace_back(begin, std::min(total, begin + kUnionPieceRows));
    QueryDeadline deadline{ctx.deadline, ctx.cancel_flag.get()};
    ParallelFailure failure(deadline);
    TESSEL_TRY(parallel_try_for_each(
        pieces, failure,
        [&](const std::pair<std::size_t, std::size_t>& piece) -> Result<void> {
          PendingItemReads reads(items, *ctx.graph);
          return read_rows(reads, piece.first, piece.second);
        },
        ItemCheck{.interval = 1}));
  } else {
    PendingItemReads reads(items, *ctx.graph);
    // The clock is read before the first row and every 4096th, as row by row.
    constexpr std::size_t kCheckRows = 4096;
    for (std::size_t begin = 0; begin < total; begin += kCheckRows) {
      TESSEL_TRY(check_deadline_sampled(ctx, begin));
      TESSEL_TRY(read_rows(reads, begin, std::min(total, begin + kCheckRows)));
    }
  }
  absl::flat_hash_set<std::size_t, DeferredRowHash, DeferredRowEq> seen(0, DeferredRowHash{&hashes},
                                                                        DeferredRowEq{&cells, width});
  seen.reserve(total);
  std::vector<std::size_t> kept;
  kept.reserve(total);
  for (std::size_t r = 0; r < total; ++r)
    if (seen.insert(r).second) kept.push_back(r);
  // The cells move out only once every comparison is made.
  combined.rows.reserve(kept.size());
  for (std::size_t r : kept) {
    RowValues& row = combined.rows.emplace_back();
    row.reserve(width);
    for (std::size_t c = 0; c < width; ++c) row.push_back(std::move(cells[r * width + c]));
  }
  combined.columns = std::move(left.columns);
  combined.column_rows = true;
  return combined;
}

}  // namespace

Result<std::vector<std::vector<Value>>> result_row_values(const ExecutionContext& ctx, QueryResult result) {
  std::vector<std::vector<Value>> out;
  if (result.lazy_rows) {
    PendingItemReads reads(result.pending_items, *ctx.graph);
    const std::size_t n = result.lazy_rows->size();
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      TESSEL_TRY(check_deadline_sampled(ctx, i));
      reads.prefetch_ahead(*result.lazy_rows, i, n);
      const BindingRow& row = (*result.lazy_rows)[i];
      std::vector<Value>& values = out.emplace_back();
      values.reserve(result.pending_items.size());
      for (std::size_t c = 0; c < result.pending_items.size(); ++c) values.push_back(reads.read(row, c));
    }
  } else {
    out = std::move(result.rows);
  }
  for (std::vector<Value>& row : out) row.resize(result.columns.size(), Value::null());
  return out;
}

Result<RowSet> run_set_operation(const ExecutionContext& ctx, const UnionClause& clause, RowSet left) {
  QueryResult right = TESSEL_TRY(run_query_to_result(ctx, *clause.query, std::nullopt));
  return combine_set_operation(ctx, clause, std::move(left), std::move(right));
}

Result<SetOperationRows> run_set_operation_rows(const ExecutionContext& ctx, const UnionClause& clause, RowSet left) {
  QueryResult right = TESSEL_TRY(run_query_to_result(ctx, *clause.query, std::nullopt));
  return combine_set_rows(ctx, clause, std::move(left), std::move(right), true);
}

Result<RowSet> combine_set_operation(const ExecutionContext& ctx, const UnionClause& clause, RowSet left,
                                     QueryResult right) {
  SetOperationRows combined = TESSEL_TRY(combine_set_rows(ctx, clause, std::move(left), std::move(right)));
  return set_rows_to_row_set(std::move(combined));
}

RowSet set_rows_to_row_set(SetOperationRows rows) {
  if (rows.deferred) return std::move(*rows.deferred);
  RowSet out;
  out.columns = std::move(rows.columns);
  out.rows.reserve(rows.rows.size());
  for (RowValues& values : rows.rows) {
    BindingRow row;
    row.values.reserve(out.columns.size());
    for (std::size_t c = 0; c < out.columns.size() && c < values.size(); ++c)
      row.values.emplace_back(out.columns[c], std::move(values[c]));
    out.rows.push_back(std::move(row));
  }
  return out;
}

Result<SetOperationRows> combine_set_rows(const ExecutionContext& ctx, const UnionClause& clause, RowSet left,
                                          QueryResult right, bool may_defer) {
  // The arm's run gathered the context's warnings and diagnostics into its
  // own result: they go back to the statement, announced once already.
  if (right.diagnostics) {
    for (RetrievalDiagnostic& d : right.diagnostics->retrieval) push_query_diagnostic(ctx, std::move(d));
    for (std::string& warning : right.diagnostics->warnings) push_query_warning_quiet(ctx, std::move(warning));
  }
  if (may_defer && unites_deferred_rows(clause, left, right))
    return deferred_union(ctx, clause, std::move(left), right);
  const std::vector<std::string> right_columns = right.columns;
  std::vector<RowValues> right_rows = TESSEL_TRY(result_row_values(ctx, std::move(right)));

  std::vector<std::string> columns = left.columns;
  const bool left_named = !columns.empty();
  QueryResult left_result = TESSEL_TRY(materialize_result(ctx, std::move(left)));
  if (columns.empty()) columns = left_result.columns;
  if (left_named && columns != right_columns)
    return GraphError::execution(
        fmt::format("All sub queries in a {} must have the same return column names (left side {} != right side {}).",
                    kind_name(clause.kind), quoted_list(columns), quoted_list(right_columns)));
  if (columns.empty()) columns = right_columns;
  std::vector<RowValues> left_rows = TESSEL_TRY(result_row_values(ctx, std::move(left_result)));
  for (RowValues& row : left_rows) row.resize(columns.size(), Value::null());

  // The rows kept so far, found again by their values: the set holds
  // positions in `kept`, so a row is hashed once and never copied.
  std::vector<RowValues> kept;
  std::vector<std::size_t> kept_hashes;
  UnionKeptRows seen(0, UnionRowHash{&kept_hashes}, UnionRowEq{&kept});
  auto keep_first = [&](RowValues row) {
    const std::size_t h = ValueListHash()(row);
    if (seen.find(UnionCandidateRow{&row, h}) != seen.end()) return;
    kept.push_back(std::move(row));
    kept_hashes.push_back(h);
    seen.insert(kept.size() - 1);
  };
  if (clause.kind == UnionKind::Union) {
    TESSEL_TRY(check_row_budget(*ctx.budget, left_rows.size(), right_rows.size(), "UNION"));
    if (!clause.all) {
      kept.reserve(left_rows.size() + right_rows.size());
      kept_hashes.reserve(kept.capacity());
      seen.reserve(kept.capacity());
    }
    if (clause.all) {
      kept = std::move(left_rows);
      for (RowValues& row : right_rows) kept.push_back(std::move(row));
    } else {
      std::uint64_t step = 0;
      for (std::vector<RowValues>* arm : {&left_rows, &right_rows})
        for (RowValues& row : *arm) {
          TESSEL_TRY(check_deadline_sampled(ctx, step++));
          keep_first(std::move(row));
        }
    }
  } else {
    const std::string label = fmt::format("{} right-side hash set", kind_name(clause.kind));
    TESSEL_TRY(charge_collection_items(*ctx.budget, ctx.budget->collected_items, right_rows.size(), label));
    RowIdentity right_set;
    for (std::size_t i = 0; i < right_rows.size(); ++i) {
      TESSEL_TRY(check_deadline_sampled(ctx, i));
      right_set.insert(std::move(right_rows[i]));
    }
    const bool want_present = clause.kind == UnionKind::Intersect;
    for (std::size_t i = 0; i < left_rows.size(); ++i) {
      TESSEL_TRY(check_deadline_sampled(ctx, i));
      if (right_set.contains(left_rows[i]) == want_present) keep_first(std::move(left_rows[i]));
    }
  }

  SetOperationRows out;
  // Rows of both arms are as wide as the columns when the left arm named them.
  out.column_rows = left_named && std::all_of(columns.begin(), columns.end(), [&](const std::string& c) {
                      return std::count(columns.begin(), columns.end(), c) == 1;
                    });
  out.columns = std::move(columns);
  out.rows = std::move(kept);
  return out;
}

}  // namespace tessel::cypher::exec
