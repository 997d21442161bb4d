// CALL { }: the body runs once per incoming row with the row's imported
// variables in scope, and each of its result rows joins that row; a row for
// which the body yields nothing is dropped. The body runs under the caller's
// context, so it shares the caller's work budget, deadline and notes.
#include <fmt/format.h>

#include <absl/container/flat_hash_set.h>

#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/pipeline/clause_pipeline.h"
#include "graph/languages/cypher/executor/pipeline/clauses.h"
#include "graph/languages/cypher/executor/pipeline/query_result.h"
#include "graph/languages/cypher/planner/variable_collectors.h"

namespace tessel::cypher::exec {
namespace {

using E = Expression;

// A node slot no node holds: an imported null used as a pattern node then
// matches nothing, rather than every node.
constexpr std::uint32_t kNoNodeSlot = 0xFFFFFFFFu;

bool is_hidden(const std::string& name) { return !name.empty() && name[0] == kHiddenKeyPrefix; }

// Every name a row binds, in binding order.
std::vector<std::string> row_names(const BindingRow& row) {
  std::vector<std::string> names;
  absl::flat_hash_set<std::string> seen;
  auto add = [&](const std::string& n) {
    if (!is_hidden(n) && !n.starts_with("__") && seen.insert(n).second) names.push_back(n);
  };
  for (const auto& [n, v] : row.nodes) add(n);
  for (const auto& [n, v] : row.relationships) add(n);
  for (const auto& [n, v] : row.paths) add(n);
  for (const auto& [n, v] : row.values) add(n);
  return names;
}

// The names the body's MATCH and OPTIONAL MATCH patterns use as elements.
NameSet pattern_names(const std::vector<Clause>& clauses) {
  NameSet out;
  for (const Clause& c : clauses) {
    const MatchClause* m = nullptr;
    if (const auto* match = c.as<Clause::Match>()) m = &match->clause;
    if (const auto* optional = c.as<Clause::OptionalMatch>()) m = &optional->clause;
    if (m != nullptr) collect_pattern_variables(m->patterns, out);
  }
  return out;
}

BindingRow seed_row(const BindingRow& outer, const std::vector<std::string>& names, const NameSet& anchors) {
  BindingRow inner;
  for (const std::string& name : names) {
    if (auto node = row_node(outer, name)) {
      row_set_node(inner, name, *node);
    } else if (const RelationshipBinding* rel = row_edge(outer, name)) {
      inner.relationships.emplace_back(name, *rel);
    } else if (const PathBinding* path = row_path(outer, name)) {
      row_set_path(inner, name, *path);
    } else if (const Value* v = row_value(outer, name); v != nullptr && !v->is_null()) {
      row_set_value(inner, name, *v);
    } else if (anchors.contains(name)) {
      // Read as a value, the import is null.
      row_set_node(inner, name, kNoNodeSlot);
      row_set_value(inner, name, Value::null());
    } else {
      row_set_value(inner, name, Value::null());
    }
  }
  return inner;
}

// With CALL (x) and CALL (*), an import stays visible through the body's
// WITH clauses: the pipeline gives the imports back to every step's rows,
// and each WITH that projects row by row and does not pass an import on gets
// it as an item too, for the routes that run such a WITH inside a streamed
// chain of clauses. A grouping WITH is left as written: the imports would
// be keys of its groups, and over no rows it would give no row.
CypherQuery with_imports_kept(const CypherQuery& body, const std::vector<std::string>& imports) {
  CypherQuery out = body;
  for (Clause& c : out.clauses) {
    auto* with = std::get_if<Clause::With>(&c.data);
    if (with == nullptr) continue;
    bool star = false;
    bool groups = false;
    NameSet named;
    for (const ReturnItem& item : with->clause.items) {
      star |= item.expression.kind() == ExprKind::Star;
      groups |= has_aggregate_call(item.expression);
      named.insert(item_column_name(item));
    }
    if (star || groups) continue;
    for (const std::string& name : imports)
      if (!named.contains(name))
        with->clause.items.push_back(ReturnItem{Expression(E::Variable{name}), std::nullopt, std::nullopt});
  }
  return out;
}

// A body cut at its set operations, so every arm starts from the row of
// imports: the clauses up to the first UNION / INTERSECT / EXCEPT, then the
// right side, cut the same way. Points into the body it was cut from.
struct BodyArms {
  CypherQuery arm;
  const UnionClause* op = nullptr;
  const CypherQuery* right_plan = nullptr;
  std::unique_ptr<BodyArms> right;
};

BodyArms split_arms(const CypherQuery& body) {
  BodyArms out;
  out.arm = body;
  for (std::size_t i = 0; i < body.clauses.size(); ++i) {
    const auto* u = body.clauses[i].as<Clause::Union>();
    if (u == nullptr) continue;
    out.arm.clauses.resize(i);
    out.op = &u->clause;
    out.right_plan = &*u->clause.query;
    out.right = std::make_unique<BodyArms>(split_arms(*u->clause.query));
    break;
  }
  return out;
}

// `imports`: those of CALL (x) or CALL (*), or none.
Result<RowSet> run_arms(const ExecutionContext& ctx, const BodyArms& arms, const BindingRow& seed,
                        const SubqueryImports* imports) {
  RowSet rows = TESSEL_TRY(run_clause_pipeline(ctx, arms.arm, RowSet{{seed}, {}, std::nullopt}, nullptr, nullptr,
                                               kSafetyCeilingRows, imports));
  if (arms.op == nullptr) return rows;
  RowSet right_rows = TESSEL_TRY(run_arms(ctx, *arms.right, seed, imports));
  QueryResult right = TESSEL_TRY(finish_rows_to_result(ctx, *arms.right_plan, std::move(right_rows), std::nullopt, {}));
  return combine_set_operation(ctx, *arms.op, std::move(rows), std::move(right));
}

}  // namespace

void reattach_imports(std::vector<BindingRow>& rows, const SubqueryImports& imports) {
  const BindingRow& from = *imports.row;
  for (BindingRow& row : rows)
    for (const std::string& name : imports.names) {
      if (auto node = row_node(from, name)) {
        row_set_node(row, name, *node);
      } else if (const RelationshipBinding* rel = row_edge(from, name)) {
        auto at = std::find_if(row.relationships.begin(), row.relationships.end(),
                               [&](const auto& entry) { return entry.first == name; });
        if (at != row.relationships.end())
          at->second = *rel;
        else
          row.relationships.emplace_back(name, *rel);
      } else if (const PathBinding* path = row_path(from, name)) {
        row_set_path(row, name, *path);
      } else if (const Value* v = row_value(from, name)) {
        row_set_value(row, name, *v);
      }
    }
}

Result<RowSet> run_call_subquery(const ExecutionContext& ctx, const Clause::CallSubquery& call, RowSet rows) {
  TESSEL_TRY(check_deadline(ctx));
  std::vector<std::string> imports =
      subquery_import_names(call, rows.rows.empty() ? rows.columns : row_names(rows.rows.front()));
  std::vector<std::string> returned = subquery_return_columns(call, imports);
  RowSet out;
  out.columns = rows.columns;
  auto add_columns = [&](const std::vector<std::string>& names) {
    for (const std::string& c : names)
      if (std::find(out.columns.begin(), out.columns.end(), c) == out.columns.end()) out.columns.push_back(c);
  };
  if (rows.rows.empty()) {
    add_columns(returned);
    return out;
  }
  const bool global = std::holds_alternative<ImportScope::Named>(call.import.data) ||
                      std::holds_alternative<ImportScope::All>(call.import.data);
  const NameSet anchors = pattern_names(call.body->clauses);
  const CypherQuery plan = global ? with_imports_kept(*call.body, imports) : *call.body;
  const BodyArms body = split_arms(plan);  // points into `plan`

  SubqueryImports kept{nullptr, imports};
  BindingRow imported;
  bool first = true;
  for (std::size_t k = 0; k < rows.rows.size(); ++k) {
    TESSEL_TRY(check_deadline_sampled(ctx, k));
    BindingRow& outer = rows.rows[k];
    // The imports given back to the body's rows are the row's own: a null
    // one stays null (not the node slot no node holds, by which the body's
    // patterns match nothing).
    if (global) {
      imported = seed_row(outer, imports, {});
      kept.row = &imported;
    }
    RowSet ran = TESSEL_TRY(run_arms(ctx, body, seed_row(outer, imports, anchors), global ? &kept : nullptr));
    QueryResult result = TESSEL_TRY(materialize_result(ctx, std::move(ran)));
    const std::vector<std::string> columns = result.columns;
    std::vector<std::vector<Value>> values = TESSEL_TRY(result_row_values(ctx, std::move(result)));
    if (first) {
      if (!values.empty()) returned = columns;
      add_columns(returned);
      first = false;
    }
    if (values.empty()) continue;
    TESSEL_TRY(check_row_budget(*ctx.budget, out.rows.size(), values.size(), "CALL subquery row join"));
    for (std::size_t j = 0; j < values.size(); ++j) {
      TESSEL_TRY(check_deadline_sampled(ctx, j));
      BindingRow joined = j + 1 == values.size() ? std::move(outer) : outer;
      for (std::size_t c = 0; c < columns.size() && c < values[j].size(); ++c)
        row_set_value(joined, columns[c], std::move(values[j][c]));
      out.rows.push_back(std::move(joined));
    }
  }
  return out;
}

}  // namespace tessel::cypher::exec
