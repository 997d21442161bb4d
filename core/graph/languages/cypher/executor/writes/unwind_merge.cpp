#include "graph/languages/cypher/executor/writes/unwind_merge.h"

#include "datatypes/text_util.h"
#include "graph/languages/cypher/parser/display_text.h"
#include "graph/languages/cypher/planner/row_columns.h"

namespace tessel::cypher::exec {
namespace {

using C = Clause;
using E = Expression;

// The merged node pattern when `merge` is MERGE (v:T {id: x}) of one node
// with one label and one property read from the unwound `alias`, a
// variable (if any) other than the alias, and nothing set on create or
// match.
const CreateNodePattern* merged_node(const MergeClause& merge, const std::string& alias) {
  if (merge.on_create || merge.on_match || merge.pattern.elements.size() != 1) return nullptr;
  const CreateNodePattern* node = merge.pattern.elements[0].node();
  if (node == nullptr || !node->label || !node->extra_labels.empty() || !node->label_params.empty() ||
      node->properties.size() != 1)
    return nullptr;
  const auto* v = node->properties[0].second.as<E::Variable>();
  if (v == nullptr || v->name != alias || (node->variable && *node->variable == alias)) return nullptr;
  return node;
}

// Whether `ret` is RETURN count(v) or count(*) alone, v the merged variable.
bool counts_merged(const ReturnClause& ret, const CreateNodePattern& node) {
  if (ret.distinct || ret.having || ret.items.size() != 1) return false;
  const auto* f = ret.items[0].expression.as<E::FunctionCall>();
  if (f == nullptr || !iequals_ascii(f->name, "count") || f->distinct || f->args.size() != 1) return false;
  if (f->args[0].as<E::Star>() != nullptr) return true;
  const auto* v = f->args[0].as<E::Variable>();
  return v != nullptr && node.variable && v->name == *node.variable;
}

}  // namespace

const ValueList* unwind_merge_list(const std::vector<Clause>& clauses, const WriteRunContext& wctx) {
  if (clauses.size() != 2 && clauses.size() != 3) return nullptr;
  const auto* unwind = clauses[0].as<C::Unwind>();
  const auto* merge = clauses[1].as<C::Merge>();
  if (unwind == nullptr || merge == nullptr) return nullptr;
  const auto* param = unwind->clause.expression.as<E::Parameter>();
  if (param == nullptr) return nullptr;
  const CreateNodePattern* node = merged_node(merge->clause, unwind->clause.alias);
  if (node == nullptr) return nullptr;
  if (clauses.size() == 3) {
    const auto* ret = clauses[2].as<C::Return>();
    if (ret == nullptr || !counts_merged(ret->clause, *node)) return nullptr;
  }
  // Records held as columns are read as rows by the clauses.
  if (wctx.params.find(row_columns_name(param->name)) != wctx.params.end()) return nullptr;
  auto it = wctx.params.find(param->name);
  if (it == wctx.params.end()) return nullptr;
  return it->second.as_list();
}

std::optional<std::string> unwind_merge_count_column(const std::vector<Clause>& clauses) {
  if (clauses.size() != 3) return std::nullopt;
  return item_column_name(clauses[2].as<C::Return>()->clause.items[0]);
}

}  // namespace tessel::cypher::exec
