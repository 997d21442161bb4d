// The streamed read of a plain MATCH ... RETURN of properties: the rows, or
// the typed cells of a scan of one node pattern, handed to the caller a piece
// at a time instead of one whole result.
#include "graph/languages/cypher/executor/pipeline/query_entry_parts.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "graph/languages/cypher/executor/binding_row.h"
#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/match/column_reads.h"
#include "graph/languages/cypher/executor/match/dir_graph_reader.h"
#include "graph/languages/cypher/executor/pipeline/match_seam.h"
#include "graph/languages/cypher/executor/pipeline/query_result.h"
#include "graph/languages/cypher/executor/pipeline/result_rows.h"
#include "graph/languages/cypher/executor/pipeline/row_set.h"
#include "graph/languages/cypher/executor/pipeline/streamed_read.h"
#include "graph/languages/cypher/parser/display_text.h"
#include "graph/storage/backend/graph_backend.h"
#include "platform/fast_routes.h"

namespace tessel::cypher::exec {
namespace {

using C = Clause;

}  // namespace

// The MATCH and RETURN of a plan of the streamed shape, or none; the call's
// own settings are checked by the caller.
std::optional<std::pair<const MatchClause*, const ReturnClause*>> plain_match_return(const CypherQuery& plan) {
  if (plan.explain || plan.profile || plan.guard || (plan.context && plan.context->refusal)) return std::nullopt;
  if (plan.clauses.size() != 2) return std::nullopt;
  const auto* match = plan.clauses[0].as<C::Match>();
  const auto* ret = plan.clauses[1].as<C::Return>();
  if (match == nullptr || ret == nullptr) return std::nullopt;
  const MatchClause& m = match->clause;
  if (m.patterns.size() != 1 || !m.path_assignments.empty() || m.limit_hint || m.distinct_node_hint || m.where_clause)
    return std::nullopt;
  const ReturnClause& r = ret->clause;
  if (!r.lazy_eligible || r.distinct || r.having || r.items.empty()) return std::nullopt;
  for (const ReturnItem& item : r.items)
    if (item.expression.as<Expression::PropertyAccess>() == nullptr) return std::nullopt;
  return std::pair{&m, &r};
}

// The node variable of a MATCH of one node pattern when every item reads a
// property of it, else none.
const std::string* single_node_variable(const MatchClause& match, const ReturnClause& ret) {
  const auto& elements = match.patterns[0].elements;
  if (elements.size() != 1) return nullptr;
  const NodePattern* node = elements[0].node();
  if (node == nullptr || !node->variable) return nullptr;
  for (const ReturnItem& item : ret.items)
    if (item.expression.as<Expression::PropertyAccess>()->variable != *node->variable) return nullptr;
  return &*node->variable;
}

// The MATCH and RETURN of a plan of the streamed shape run under `ctx`, or none.
std::optional<std::pair<const MatchClause*, const ReturnClause*>> streamed_shape(const ExecutionContext& ctx,
                                                                                 const CypherQuery& plan) {
  // A row limit, a valid-time slice and the read of one instant all change
  // the rows after the match; those runs keep the whole-result path.
  if (ctx.row_limit || ctx.valid_mask || ctx.valid_instant) return std::nullopt;
  return plain_match_return(plan);
}

namespace {

// Rows handed on together: large enough that the caller's writes are few,
// small enough that a piece stays in cache.
constexpr std::size_t kPieceRows = 4096;

// The scanned nodes' cells handed out a piece at a time: each read from its
// typed column without building a value where the column answers, through
// the full read rules otherwise.
Result<void> stream_node_cells(const ExecutionContext& ctx, const DirGraph& graph, const std::vector<NodeIdx>& nodes,
                               std::vector<NodeColumnRead>& columns, const RowStream& stream) {
  using Kind = StreamedCell::Kind;
  CellPiece piece;
  piece.width = columns.size();
  piece.cells.reserve(std::min(nodes.size(), kPieceRows) * piece.width);
  for (std::size_t start = 0; start < nodes.size(); start += kPieceRows) {
    TESSEL_TRY(check_deadline(ctx));
    const std::size_t end = std::min(nodes.size(), start + kPieceRows);
    piece.cells.clear();
    piece.values.clear();
    for (std::size_t n = start; n < end; ++n) {
      const storage::NodeRecord* rec = storage::backend_node_record(graph.backend, nodes[n]);
      for (NodeColumnRead& column : columns) {
        StreamedCell& cell = piece.cells.emplace_back();
        const RawCell raw = rec != nullptr ? column.raw(*rec) : RawCell{};
        switch (raw.kind) {
          case RawCell::Kind::Int:
            cell.kind = Kind::Int;
            cell.i = raw.i;
            continue;
          case RawCell::Kind::UniqueId:
            cell.kind = Kind::UniqueId;
            cell.i = raw.i;
            continue;
          case RawCell::Kind::Float:
            cell.kind = Kind::Float;
            cell.f = raw.f;
            continue;
          case RawCell::Kind::Text:
            cell.kind = Kind::Text;
            cell.text = raw.text;
            continue;
          case RawCell::Kind::None: break;
        }
        cell.i = static_cast<std::int64_t>(piece.values.size());
        piece.values.push_back(column.read(nodes[n]));
      }
    }
    piece.rows = end - start;
    TESSEL_TRY(stream.cells(piece));
  }
  return {};
}

}  // namespace

// The streaming run of a plan under a built context, or none when the plan
// is not of the streamed shape (nothing is run then).
std::optional<Result<QueryResult>> stream_plain_return(const ExecutionContext& ctx, const CypherQuery& plan,
                                                       const RowStream& stream) {
  const auto shape = streamed_shape(ctx, plan);
  if (!shape || ctx.graph == nullptr) return std::nullopt;
  fast_routes::taken(fast_routes::Route::StreamedReturn);
  // Plain names, not a structured binding: the lambda below captures them.
  const auto* const match = shape->first;
  const auto* const ret = shape->second;
  return [&]() -> Result<QueryResult> {
    TESSEL_TRY(check_deadline(ctx));
    // The columns as the whole-result path names them, display texts applied.
    RowSet none;
    for (const ReturnItem& item : ret->items) none.columns.push_back(item_column_name(item));
    none.deferred_items = ret->items;
    QueryResult result = TESSEL_TRY(finish_rows_to_result(ctx, plan, std::move(none), std::nullopt, {}));
    result.lazy_rows.reset();
    result.pending_items.clear();
    TESSEL_TRY(stream.begin(result.columns));

    // The rows of a piece keep their room for the rows of the next piece, so
    // a row costs no allocation of its own once the first piece is made.
    std::vector<std::vector<Value>> piece;
    piece.reserve(kPieceRows);
    std::size_t filled = 0;
    auto next_row = [&]() -> std::vector<Value>& {
      if (filled == piece.size()) piece.emplace_back();
      std::vector<Value>& values = piece[filled++];
      values.clear();
      return values;
    };
    auto flush = [&]() -> Result<void> {
      if (filled == 0) return {};
      TESSEL_TRY(check_deadline(ctx));
      piece.resize(filled);
      TESSEL_TRY(stream.rows(piece));
      filled = 0;
      return {};
    };
    // Each item read from its column when its variable is a node; a row
    // with any other binding takes the general projection.
    const DirGraph* graph = dir_graph_of(ctx);
    std::vector<NodeColumnRead> columns;
    if (graph != nullptr)
      for (const ReturnItem& item : ret->items)
        columns.emplace_back(*graph, item.expression.as<Expression::PropertyAccess>()->property);
    // A scan of one node pattern: its nodes in row order, no row per match.
    if (stream.cells && graph != nullptr && single_node_variable(*match, *ret) != nullptr) {
      auto scanned = TESSEL_TRY(opening_match_node_scan(ctx, *match, nullptr));
      if (scanned) {
        TESSEL_TRY(stream_node_cells(ctx, *graph, *scanned, columns, stream));
        attach_query_diagnostics(ctx, result.diagnostics);
        return result;
      }
    }
    std::vector<NodeIdx> nodes(ret->items.size());
    auto node_items = [&](const BindingRow& row) {
      if (columns.empty()) return false;
      for (std::size_t i = 0; i < ret->items.size(); ++i) {
        auto node = row_node(row, ret->items[i].expression.as<Expression::PropertyAccess>()->variable);
        if (!node) return false;
        nodes[i] = *node;
      }
      return true;
    };
    TESSEL_TRY(stream_match_clause(ctx, *match, nullptr, [&](const BindingRow& row) -> Result<void> {
      std::vector<Value>& values = next_row();
      if (node_items(row)) {
        values.reserve(columns.size());
        for (std::size_t i = 0; i < columns.size(); ++i) values.push_back(columns[i].read(nodes[i]));
      } else {
        values = project_lazy_row(row, ret->items, *ctx.graph);
        for (Value& v : values) clear_identity_stamps(v);
      }
      if (filled >= kPieceRows) return flush();
      return {};
    }));
    TESSEL_TRY(flush());
    attach_query_diagnostics(ctx, result.diagnostics);
    return result;
  }();
}

}  // namespace tessel::cypher::exec
