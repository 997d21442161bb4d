#include "graph/languages/cypher/executor/writes/unwind_create.h"

#include <memory>

#include "datatypes/prop_map.h"
#include "graph/dir_graph/node_run_writer.h"
#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/expression/evaluate.h"
#include "graph/languages/cypher/executor/match/dir_graph_reader.h"
#include "graph/languages/cypher/executor/writes/create_node.h"

namespace tessel::cypher::exec {
namespace {

using C = Clause;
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

const ValueList* unwind_create_list(const std::vector<Clause>& clauses, const WriteRunContext& wctx) {
  if (clauses.size() != 2) return nullptr;
  const auto* unwind = clauses[0].as<C::Unwind>();
  const auto* create = clauses[1].as<C::Create>();
  if (unwind == nullptr || create == nullptr) return nullptr;
  const auto* param = unwind->clause.expression.as<E::Parameter>();
  if (param == nullptr) return nullptr;
  const std::vector<CreatePattern>& patterns = create->clause.patterns;
  if (patterns.size() != 1 || patterns[0].elements.size() != 1) return nullptr;
  const CreateNodePattern* node = patterns[0].elements[0].node();
  if (node == nullptr || !node->label_params.empty()) return nullptr;
  if (node->variable && *node->variable == unwind->clause.alias) return nullptr;
  auto it = wctx.params.find(param->name);
  return it == wctx.params.end() ? nullptr : it->second.as_list();
}

Result<void> create_unwound_nodes(DirGraph& g, const UnwindClause& unwind, const CreateNodePattern& node,
                                  const ValueList& elements, const WriteRunContext& wctx, MutationStats& stats) {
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
  std::vector<Value> values(creator.keys().size());
  for (const Value& element : elements) {
    TESSEL_TRY(check_deadline(ctx));
    bool bound = false;
    auto bound_row = [&]() -> const BindingRow& {
      if (!bound) row.values.front().second = element;
      bound = true;
      return row;
    };
    std::unique_ptr<ExecutionContext> row_ctx;
    for (std::size_t i = 0; i < node.properties.size(); ++i) {
      const Expression& expr = node.properties[i].second;
      Value& out = values[creator.pair_slots()[i]];
      switch (sources[i]) {
        case Source::ElementKey: {
          const std::string& key = expr.as<E::PropertyAccess>()->property;
          if (const PropMap* map = element.as_map()) {
            const Value* v = prop_map_get(*map, key);
            out = v != nullptr ? *v : Value();
          } else {
            out = evaluate_property_access(ctx, alias, key, bound_row());
          }
          break;
        }
        case Source::Element: out = element; break;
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
  }
  return ok();
}

}  // namespace tessel::cypher::exec
