#include "graph/languages/cypher/executor/writes/unwind_create.h"

#include <algorithm>
#include <memory>
#include <span>

#include "datatypes/prop_map.h"
#include "graph/dir_graph/node_run_writer.h"
#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/expression/evaluate.h"
#include "graph/languages/cypher/executor/match/dir_graph_reader.h"
#include "graph/languages/cypher/executor/writes/create_node.h"

namespace tessel::cypher::exec {
namespace {

using E = Expression;

// How a property expression of the pattern reads the element: the shapes
// that read only the element or the query are read directly; any other
// expression is evaluated in a context of its row's own, as a CREATE row
// evaluates it.
enum class Source : std::uint8_t { ElementKey, Element, Literal, Parameter, Other };

Source source_of(const Expression& e, const std::string& alias) {
  if (const auto* p = e.as<E::PropertyAccess>(); p != nullptr && p->variable == alias) return Source::ElementKey;
  if (const auto* v = e.as<E::Variable>(); v != nullptr && v->name == alias) return Source::Element;
  if (e.as<E::Literal>() != nullptr) return Source::Literal;
  if (e.as<E::Parameter>() != nullptr) return Source::Parameter;
  return Source::Other;
}

}  // namespace

std::optional<UnwoundRows> unwind_create_list(const std::vector<Clause>& clauses, const WriteRunContext& wctx) {
  const E::Parameter* param = unwound_create_shape(clauses);
  if (param == nullptr) return std::nullopt;
  auto it = wctx.params.find(param->name);
  if (it == wctx.params.end()) return std::nullopt;
  // Records held as columns serve only a CREATE that names the list nowhere
  // else; otherwise the general road reads them as rows.
  if (auto hidden = wctx.params.find(row_columns_name(param->name)); hidden != wctx.params.end()) {
    if (unwound_create_parameter(clauses) != param->name) return std::nullopt;
    std::optional<RowColumns> columns = RowColumns::of(hidden->second);
    if (!columns) return std::nullopt;
    return UnwoundRows{nullptr, std::move(columns)};
  }
  const ValueList* list = it->second.as_list();
  if (list == nullptr) return std::nullopt;
  return UnwoundRows{list, std::nullopt};
}

Result<void> create_unwound_nodes(DirGraph& g, const UnwindClause& unwind, const CreateNodePattern& node,
                                  const UnwoundRows& elements, const WriteRunContext& wctx, MutationStats& stats) {
  NodeCreator creator(g, node);
  NodeRunWriter writer(g, creator.type(), creator.stored_keys(), elements.size());
  DirGraphReader reader(g);
  ExecutionContext ctx;
  fill_write_context(ctx, reader, wctx);

  const std::string& alias = unwind.alias;
  std::vector<Source> sources;
  for (const auto& entry : node.properties) sources.push_back(source_of(entry.second, alias));
  // The row UNWIND would make of an element: the element bound to the alias.
  BindingRow row;
  row.values.emplace_back(alias, Value());
  // Records held as columns: the column each key the pattern reads comes
  // from (none: the records do not bring the key).
  std::vector<const ValueList*> key_columns(node.properties.size(), nullptr);
  if (elements.columns) {
    for (std::size_t i = 0; i < node.properties.size(); ++i)
      if (sources[i] == Source::ElementKey)
        key_columns[i] = elements.columns->column(node.properties[i].second.as<E::PropertyAccess>()->property);
  }
  std::vector<Value> values(creator.keys().size());
  Value record;  // a record held as columns, made into its map when read whole
  const std::size_t n = elements.size();
  auto create_row = [&](std::size_t e) -> Result<void> {
    TESSEL_TRY(check_deadline(ctx));
    bool made = false;
    auto element_value = [&]() -> const Value& {
      if (elements.list != nullptr) return (*elements.list)[e];
      if (!made) record = elements.columns->row(e);
      made = true;
      return record;
    };
    bool bound = false;
    auto bound_row = [&]() -> const BindingRow& {
      if (!bound) row.values.front().second = element_value();
      bound = true;
      return row;
    };
    std::unique_ptr<ExecutionContext> row_ctx;
    for (std::size_t i = 0; i < node.properties.size(); ++i) {
      const Expression& expr = node.properties[i].second;
      Value& out = values[creator.pair_slots()[i]];
      switch (sources[i]) {
        case Source::ElementKey: {
          if (elements.columns) {
            out = key_columns[i] != nullptr ? (*key_columns[i])[e] : Value();
            break;
          }
          const std::string& key = expr.as<E::PropertyAccess>()->property;
          const Value& element = element_value();
          if (const PropMap* map = element.as_map()) {
            const Value* v = prop_map_get(*map, key);
            out = v != nullptr ? *v : Value();
          } else {
            out = evaluate_property_access(ctx, alias, key, bound_row());
          }
          break;
        }
        case Source::Element: out = element_value(); break;
        case Source::Literal: out = expr.as<E::Literal>()->value; break;
        case Source::Parameter: out = TESSEL_TRY(evaluate_expression(ctx, expr, bound_row())); break;
        case Source::Other:
          if (!row_ctx) {
            row_ctx = std::make_unique<ExecutionContext>();
            fill_write_context(*row_ctx, reader, wctx);
          }
          out = TESSEL_TRY(evaluate_expression(*row_ctx, expr, bound_row()));
          break;
      }
    }
    TESSEL_TRY(creator.create(g, values, wctx, ctx, stats, &writer));
    return ok();
  };

  // Each key's values as one column over all elements, when every pair
  // reads a record's key held as a column or the element itself: blocks of
  // rows then go to the store column by column, the deadline checked once a
  // block. A block the writer does not take goes row by row.
  std::optional<std::vector<std::span<const Value>>> whole(std::in_place, creator.keys().size());
  for (std::size_t i = 0; i < node.properties.size() && whole; ++i) {
    std::span<const Value>& column = (*whole)[creator.pair_slots()[i]];
    if (sources[i] == Source::ElementKey && key_columns[i] != nullptr)
      column = *key_columns[i];
    else if (sources[i] == Source::Element && elements.list != nullptr)
      column = *elements.list;
    else
      whole.reset();
  }
  constexpr std::size_t kBlockRows = 4096;
  std::vector<std::span<const Value>> block(creator.keys().size());
  std::size_t e = 0;
  while (e < n) {
    const std::size_t end = std::min(n, e + kBlockRows);
    if (whole && writer.takes_columns()) {
      TESSEL_TRY(check_deadline(ctx));
      for (std::size_t k = 0; k < block.size(); ++k) block[k] = (*whole)[k].subspan(e, end - e);
      if (TESSEL_TRY(creator.create_columns(g, block, wctx, stats, writer))) {
        e = end;
        continue;
      }
      for (; e < end; ++e) TESSEL_TRY(create_row(e));
      continue;
    }
    TESSEL_TRY(create_row(e));
    ++e;
  }
  return ok();
}

}  // namespace tessel::cypher::exec
