// ResultView and ResultIter: query results handed to Python. A view keeps
// its rows as engine values and converts a row only when it is read; a view
// of a large streamed result keeps the rows unevaluated and evaluates each
// one on first access against the graph version the query ran on, caching it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bridge/ref.h"
#include "bridge/type_object.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/languages/cypher/executor/pipeline/query_result.h"
#include "module/python.h"

namespace tessel::storage {
struct TypedColumn;
}  // namespace tessel::storage

namespace tessel::py {

// The unevaluated rows of a streamed result and the graph they belong to.
struct LazyRows {
  cypher::exec::QueryResult result;  // lazy_rows, pending_items and graph_stamp
  SharedDirGraph graph;
  std::uint64_t row_count = 0;
  std::mutex mutex;  // guards `cache`; never held while a row is evaluated
  std::vector<std::optional<std::vector<Value>>> cache;
};

// A view's diagnostics. Most reads report only their elapsed time and their
// time-out: those are kept as two numbers, and the whole record only for a
// result that reports more (warnings, a row limit, retrieval routes, the
// valid-time echo).
struct ViewDiagnostics {
  bool present = false;  // false: the result reported none
  std::uint64_t elapsed_ms = 0;
  std::optional<std::uint64_t> timeout_ms;
  std::unique_ptr<cypher::exec::QueryDiagnostics> full;  // when it reports more
};

// The one cell of a one-row, one-column answer not read yet: the node and
// the plain property (by its interned key) the row reads from `graph`.
struct PendingCell {
  SharedDirGraph graph;
  std::uint32_t node = 0;
  InternedKey key{};
  std::string property;
  // The cell's column and row in `graph`, when the read that made the cell
  // located them (null: found again from the node).
  const storage::TypedColumn* column = nullptr;
  std::uint32_t local = 0;
};

// A view's column names: its own list, or one list shared by the views of a
// statement's repeated calls (a warm lookup names the same columns each time,
// so its views copy no names). Reads as a const vector either way.
class ColumnNames {
 public:
  ColumnNames() = default;
  ColumnNames(std::vector<std::string> names) : owned_(std::move(names)) {}  // NOLINT: as the vector it stands for
  explicit ColumnNames(std::shared_ptr<const std::vector<std::string>> shared) : shared_(std::move(shared)) {}
  ColumnNames& operator=(std::vector<std::string> names) {
    owned_ = std::move(names);
    shared_.reset();
    return *this;
  }
  const std::vector<std::string>& list() const { return shared_ ? *shared_ : owned_; }
  operator const std::vector<std::string>&() const { return list(); }  // NOLINT: read wherever a list is
  std::size_t size() const { return list().size(); }
  bool empty() const { return list().empty(); }
  const std::string& operator[](std::size_t i) const { return list()[i]; }
  auto begin() const { return list().begin(); }
  auto end() const { return list().end(); }

 private:
  std::vector<std::string> owned_;
  std::shared_ptr<const std::vector<std::string>> shared_;
};

struct ViewContents {
  ColumnNames columns;
  std::vector<std::vector<Value>> rows;  // empty when lazy or pending
  std::optional<cypher::exec::MutationStats> stats;
  ViewDiagnostics diagnostics;
  std::optional<std::vector<cypher::exec::ProfileRow>> profile;
  std::shared_ptr<LazyRows> lazy;
  // A pending cell is read at scalar() straight from its column; every
  // other read first makes it the view's one row.
  std::optional<PendingCell> cell;

  std::uint64_t row_count() const { return lazy ? lazy->row_count : cell ? 1 : rows.size(); }
};

extern ClassDef kResultViewClass;
extern ClassDef kResultIterClass;

// The ten write counters as a dict, in their fixed key order.
Ref mutation_stats_to_py(const cypher::exec::MutationStats& stats);

// The view's rows as a pandas DataFrame: rows that are not evaluated yet are
// projected straight into columns (numeric ones as numpy arrays over the
// engine's typed arrays) without entering the row cache; a view whose rows
// are all evaluated is read in place. Empty with the error set.
Ref view_data_frame(ViewContents& view);

// A new ResultView owning the contents; empty with the error set.
Ref wrap_result_view(ViewContents&& contents);
// A new ResultView with empty contents, for the caller to fill in place.
Ref new_result_view();

// The rows of a one-cell answer holding `count`, in the storage a freed
// view of such an answer left, when there is one. With the interpreter's
// lock held.
std::vector<std::vector<Value>> count_rows(std::int64_t count);

// The contents for a query result: eager rows as they are; lazy rows
// evaluated at once when they hold at most 32 cells, else kept lazy with the
// graph pointer.
ViewContents build_result_view(cypher::exec::QueryResult&& result, SharedDirGraph graph);

// Makes a pending cell the view's one row (the value the plain property read
// gives); nothing for a view without one.
void settle_pending_cell(ViewContents& view);

}  // namespace tessel::py
