// FOREACH (x IN list | body): the body's write clauses run once per element
// on a copy of the row with x bound; the rows that leave the clause are the
// rows that entered it, with only the graph and the counters changed.
#include <fmt/format.h>

#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/expression/evaluate.h"
#include "graph/languages/cypher/executor/match/dir_graph_reader.h"
#include "graph/languages/cypher/executor/pipeline/clauses.h"
#include "graph/languages/cypher/executor/pipeline/dispatcher.h"
#include "graph/languages/cypher/executor/writes/write_clauses.h"

namespace tessel::cypher::exec {

Result<void> execute_foreach(DirGraph& g, const Clause::Foreach& clause, RowSet& rows, MutationStats& stats,
                             const WriteRunContext& wctx, std::vector<std::uint32_t>* deleted_out) {
  if (rows.rows.empty()) return {};
  // The loop variable is a value; a node or relationship of the same name
  // would stay in place and shadow it in the body.
  for (const BindingRow& row : rows.rows)
    if (row_node(row, clause.variable) || row_edge(row, clause.variable) || row_path(row, clause.variable))
      return GraphError::execution(
          fmt::format("FOREACH variable '{}' is already bound outside the loop; choose another name", clause.variable));
  std::vector<std::uint32_t> deleted;
  // A node the body deleted is gone for later elements and rows too.
  auto forget = [&](BindingRow& row, std::size_t from) {
    if (from >= deleted.size()) return;
    RowSet one{{std::move(row)}, {}, std::nullopt};
    forget_deleted_nodes(one, std::span<const std::uint32_t>(deleted).subspan(from));
    row = std::move(one.rows.front());
  };
  for (BindingRow& row : rows.rows) {
    forget(row, 0);
    Value list;
    {
      DirGraphReader reader(g);
      ExecutionContext ctx;
      fill_write_context(ctx, reader, wctx);
      TESSEL_TRY(check_deadline(ctx));
      list = TESSEL_TRY(evaluate_expression(ctx, clause.list, row));
      if (list.is_null()) continue;
      if (list.as_list() == nullptr)
        return GraphError::execution(fmt::format("FOREACH expects a list, got {}", builtin_value_type_name(list)));
      TESSEL_TRY(check_work_budget(ctx, list.as_list()->size(), "work units", "FOREACH"));
    }
    for (const Value& element : *list.as_list()) {
      TESSEL_TRY(check_write_deadline(g, wctx));
      const std::size_t seen = deleted.size();
      BindingRow copy = row;
      row_set_value(copy, clause.variable, element);
      RowSet body{{std::move(copy)}, rows.columns, std::nullopt};
      for (const Clause& inner : clause.body) {
        if (!is_write_clause_kind(inner) || std::holds_alternative<Clause::Schema>(inner.data))
          return GraphError::execution(
              fmt::format("FOREACH body may only contain update clauses, got {}", clause_label(inner)));
        body = TESSEL_TRY(run_update_clause(g, inner, std::move(body), wctx, stats, &deleted));
      }
      forget(row, seen);
    }
  }
  forget_deleted_nodes(rows, deleted);
  if (deleted_out) deleted_out->insert(deleted_out->end(), deleted.begin(), deleted.end());
  return {};
}

}  // namespace tessel::cypher::exec
