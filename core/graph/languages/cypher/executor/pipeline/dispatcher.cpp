/*
 * Executes the clauses of a reading statement one at a time: execute_clause takes a clause and the
 * rows made so far, picks the executor by the clause's kind, and returns the rows for the next
 * step. Fused kinds stand for several clauses at once; they note their route in fast_routes before
 * running, and many of them start from the graph and drop the incoming rows. Clauses and schema
 * commands that would change the graph end in an error. A closing scan aggregate has its own
 * entry, which can deliver bare values instead of rows. The label functions describe clauses as
 * text and run nothing.
 */
#include "graph/languages/cypher/executor/pipeline/dispatcher.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "datatypes/value_text.h"
#include "datatypes/variant_index.h"
#include "graph/languages/cypher/executor/aggregation/chain_counts.h"
#include "graph/languages/cypher/executor/aggregation/match_aggregates.h"
#include "graph/languages/cypher/executor/match/dir_graph_reader.h"
#include "graph/languages/cypher/executor/match/fused_node_scan.h"
#include "graph/languages/cypher/executor/pipeline/clauses.h"
#include "graph/languages/cypher/executor/pipeline/match_seam.h"
#include "graph/languages/cypher/executor/pipeline/retrieval_top_k.h"
#include "graph/languages/cypher/executor/pipeline/show_schema.h"
#include "graph/languages/cypher/executor/pipeline/spatial_join.h"
#include "graph/languages/cypher/executor/pipeline/valid_at_join.h"
#include "graph/languages/cypher/executor/procedures/procedure_call.h"
#include "platform/fast_routes.h"

namespace tessel::cypher::exec {
namespace {

// The position of K in the clause variant, known at compile time so that it can serve as a case
// label. It matches clause.kind() as long as that returns the variant's index, and it follows
// along when alternatives are reordered.
template <class K>
constexpr std::size_t kind_of = alternative_index_v<K, Clause::Data>;

// Sorts out the reading commands first and refuses the rest, then picks the listing to show.
Result<RowSet> execute_schema(const ExecutionContext& ctx, const SchemaCommand& command) {
  using S = SchemaCommand;
  bool reads =
      std::holds_alternative<S::ShowOntology>(command.data) || std::holds_alternative<S::ShowIndexes>(command.data) ||
      std::holds_alternative<S::ShowProcedures>(command.data) || std::holds_alternative<S::ShowFunctions>(command.data);
  // A constraint command can create, drop or show, so its inner variant has to be looked at before
  // it counts as reading.
  if (const auto* c = std::get_if<S::Constraint>(&command.data))
    reads = std::holds_alternative<ConstraintCommand::Show>(c->command.data);
  if (!reads) return GraphError::execution(std::string(kReadOnlyMutation));
  if (const auto* p = std::get_if<S::ShowProcedures>(&command.data)) return show_procedures(p->yield_items);
  if (const auto* f = std::get_if<S::ShowFunctions>(&command.data)) return show_functions(f->yield_items);
  if (std::holds_alternative<S::ShowIndexes>(command.data)) return show_indexes(ctx);
  if (std::holds_alternative<S::ShowOntology>(command.data)) return show_ontology(ctx);
  // Reached by the showing form of a constraint command alone, because the test above let nothing
  // else through. A new reading command needs its own branch before this line, or it would be
  // answered with the constraints.
  return show_constraints(ctx);
}

// A fused scan visits every node: the node count is charged up front.
Result<void> charge_node_scan(const ExecutionContext& ctx, std::string_view operation) {
  const DirGraph* g = dir_graph_of(ctx);
  TESSEL_CHECK(g != nullptr, "a fused node scan needs a graph-backed reader");
  // The charge does not depend on labels or on the WHERE predicate: a graph of 1000 nodes costs
  // 1000 units even if 10 of them match.
  return check_work_budget(ctx, storage::backend_node_count(g->backend), "work units", operation);
}

// Moves rows and columns out of the fused result, which must not be used afterwards, and leaves
// the third member of the row set unset.
RowSet as_row_set(FusedRows fused) { return RowSet{std::move(fused.rows), std::move(fused.columns), std::nullopt}; }

}  // namespace

// Runs a scan aggregate whose result may be delivered as bare values. True means `columns` and
// `values` were filled, false means `rows` was; the output not named is left as it was. The clause
// must be a fused node-scan aggregate, and an error leaves all three untouched.
Result<bool> execute_closing_scan_aggregate(const ExecutionContext& ctx, const Clause& clause,
                                            std::vector<std::string>& columns, std::vector<std::vector<Value>>& values,
                                            RowSet& rows) {
  const auto* scan = clause.as<Clause::FusedNodeScanAggregate>();
  TESSEL_CHECK(scan != nullptr, "a closing scan aggregate is not a fused node-scan aggregate");
  fast_routes::taken(fast_routes::Route::FusedNodeScanAggregate);
  TESSEL_TRY(charge_node_scan(ctx, "fused node-scan aggregate"));
  FusedRows fused = TESSEL_TRY(run_fused_node_scan_aggregate(ctx, scan->match_clause.patterns, scan->where_predicate,
                                                             scan->return_clause, /*value_rows=*/true));
  // Value rows are asked for, but the scan may still answer with ordinary rows, so the flag in its
  // result decides which output to fill.
  if (!fused.as_values) {
    rows = as_row_set(std::move(fused));
    return false;
  }
  columns = std::move(fused.columns);
  values = std::move(fused.value_rows);
  return true;
}

// Takes ownership of `input`. Cases that pass it on transform the rows so far; cases that do not,
// such as the fused scans and counts, produce their result from the graph and let the input go.
Result<RowSet> execute_clause(const ExecutionContext& ctx, const Clause& clause, RowSet input) {
  using C = Clause;
  switch (clause.kind()) {
    case kind_of<C::Match>: return run_match_clause(ctx, clause.as<C::Match>()->clause, std::move(input), nullptr);
    case kind_of<C::OptionalMatch>:
      return run_optional_match_clause(ctx, clause.as<C::OptionalMatch>()->clause, std::move(input));
    case kind_of<C::Where>: return apply_where_to_rows(ctx, clause.as<C::Where>()->clause.predicate, std::move(input));
    case kind_of<C::Filter>:
      return apply_where_to_rows(ctx, clause.as<C::Filter>()->clause.predicate, std::move(input));
    case kind_of<C::Return>: return project_return(ctx, clause.as<C::Return>()->clause, std::move(input), {});
    // Drops the rows and gives back an empty set without columns, but the clauses before it have
    // already run.
    case kind_of<C::Finish>: return RowSet{};
    case kind_of<C::With>: return project_with(ctx, clause.as<C::With>()->clause, std::move(input));
    case kind_of<C::OrderBy>: return execute_order_by(ctx, clause.as<C::OrderBy>()->clause, std::move(input));
    case kind_of<C::Skip>: return execute_skip(ctx, clause.as<C::Skip>()->clause, std::move(input));
    case kind_of<C::Limit>: return execute_limit(ctx, clause.as<C::Limit>()->clause, std::move(input));
    case kind_of<C::Unwind>: return execute_unwind(ctx, clause.as<C::Unwind>()->clause, std::move(input));
    // Loading a file is not done here, so a clause of this kind that gets this far is an error.
    case kind_of<C::LoadCsv>: return GraphError::execution(std::string(kLoadCsvInDispatcher));
    case kind_of<C::Union>: return run_set_operation(ctx, clause.as<C::Union>()->clause, std::move(input));
    // The writing clauses share one refusal, which comes before anything is evaluated.
    case kind_of<C::Create>:
    case kind_of<C::Set>:
    case kind_of<C::Delete>:
    case kind_of<C::Remove>:
    case kind_of<C::Merge>:
    case kind_of<C::Foreach>: return GraphError::execution(std::string(kReadOnlyMutation));
    case kind_of<C::Schema>: return execute_schema(ctx, clause.as<C::Schema>()->command);
    case kind_of<C::CallSubquery>: return run_call_subquery(ctx, *clause.as<C::CallSubquery>(), std::move(input));
    case kind_of<C::Call>: return run_procedure_call(ctx, clause.as<C::Call>()->clause, std::move(input));
    case kind_of<C::FusedNodeScanAggregate>: {
      fast_routes::taken(fast_routes::Route::FusedNodeScanAggregate);
      const auto& scan = *clause.as<C::FusedNodeScanAggregate>();
      // The budget is checked before the scan starts, so a graph that is too large fails without
      // any scanning work. The top-k scan below keeps the same order.
      TESSEL_TRY(charge_node_scan(ctx, "fused node-scan aggregate"));
      return as_row_set(TESSEL_TRY(
          run_fused_node_scan_aggregate(ctx, scan.match_clause.patterns, scan.where_predicate, scan.return_clause)));
    }
    case kind_of<C::FusedNodeScanTopK>: {
      fast_routes::taken(fast_routes::Route::FusedNodeScanTopK);
      const auto& scan = *clause.as<C::FusedNodeScanTopK>();
      TESSEL_TRY(charge_node_scan(ctx, "fused node-scan top-k"));
      // The sort keys and the limit go into the scan itself, so this clause covers matching,
      // filtering, ordering and cutting in one step.
      return as_row_set(TESSEL_TRY(run_fused_node_scan_top_k(ctx, scan.match_clause.patterns, scan.where_predicate,
                                                             scan.return_clause.items, scan.sort_keys, scan.limit)));
    }
    case kind_of<C::FusedOrderByTopK>: {
      fast_routes::taken(fast_routes::Route::FusedOrderByTopK);
      const auto& top = *clause.as<C::FusedOrderByTopK>();
      // Has to come before the projection, which moves the input away. With a limit of zero or no
      // rows there is nothing to order, so nothing is noted.
      if (top.limit > 0 && !input.rows.empty()) TESSEL_TRY(note_vector_orderings(ctx, top.sort_keys));
      return project_top_k(ctx, top.return_clause.items, top.sort_keys, top.limit, std::move(input));
    }
    // The two scoring routes work on the incoming rows and hand back a finished row set, so they
    // need no conversion through as_row_set.
    case kind_of<C::FusedVectorScoreTopK>:
      fast_routes::taken(fast_routes::Route::FusedVectorScoreTopK);
      return run_fused_vector_score_top_k(ctx, *clause.as<C::FusedVectorScoreTopK>(), std::move(input));
    case kind_of<C::FusedTextBm25TopK>:
      fast_routes::taken(fast_routes::Route::FusedTextBm25TopK);
      return run_fused_text_bm25_top_k(ctx, *clause.as<C::FusedTextBm25TopK>(), std::move(input));
    case kind_of<C::FusedCountAll>:
    case kind_of<C::FusedCountTypedNode>:
      fast_routes::taken(fast_routes::Route::FusedNodeCount);
      // Both kinds go to one function, which receives the whole clause and can tell them apart by
      // its kind. The edge counts and the counts by type are grouped in the same way.
      return as_row_set(TESSEL_TRY(execute_fused_node_count(ctx, clause)));
    case kind_of<C::FusedCountAllEdges>:
    case kind_of<C::FusedCountTypedEdge>:
      fast_routes::taken(fast_routes::Route::FusedEdgeCount);
      return as_row_set(TESSEL_TRY(execute_fused_edge_count(ctx, clause)));
    case kind_of<C::FusedCountAnchoredEdges>:
      fast_routes::taken(fast_routes::Route::FusedAnchoredEdgeCount);
      return as_row_set(TESSEL_TRY(execute_fused_anchored_edge_count(ctx, clause)));
    case kind_of<C::FusedCountByType>:
    case kind_of<C::FusedCountEdgesByType>:
    case kind_of<C::FusedCountLabelUnion>:
      fast_routes::taken(fast_routes::Route::FusedCountByType);
      return as_row_set(TESSEL_TRY(execute_fused_count_by_type(ctx, clause)));
    case kind_of<C::FusedMatchReturnAggregate>:
      fast_routes::taken(fast_routes::Route::FusedMatchReturnAggregate);
      return as_row_set(TESSEL_TRY(run_fused_match_return_aggregate(ctx, *clause.as<C::FusedMatchReturnAggregate>())));
    case kind_of<C::FusedMatchWithAggregate>:
      fast_routes::taken(fast_routes::Route::FusedMatchWithAggregate);
      return as_row_set(TESSEL_TRY(run_fused_match_with_aggregate(ctx, *clause.as<C::FusedMatchWithAggregate>())));
    case kind_of<C::FusedOptionalMatchAggregate>:
      fast_routes::taken(fast_routes::Route::FusedOptionalMatchAggregate);
      // Gets the incoming rows, unlike the two match aggregates above, since an optional match
      // extends rows that already exist.
      return run_fused_optional_match_aggregate(ctx, *clause.as<C::FusedOptionalMatchAggregate>(), std::move(input));
    case kind_of<C::FusedChainPathCount>:
      fast_routes::taken(fast_routes::Route::FusedChainPathCount);
      return as_row_set(TESSEL_TRY(execute_fused_chain_path_count(ctx, clause)));
    case kind_of<C::FusedChainDistinctCount>:
      fast_routes::taken(fast_routes::Route::FusedChainDistinctCount);
      return as_row_set(TESSEL_TRY(execute_fused_chain_distinct_count(ctx, clause)));
    case kind_of<C::FusedChainGroupedPathCount>:
      fast_routes::taken(fast_routes::Route::FusedChainGroupedPathCount);
      return as_row_set(TESSEL_TRY(execute_fused_chain_grouped_path_count(ctx, clause)));
    case kind_of<C::SpatialJoin>:
      fast_routes::taken(fast_routes::Route::SpatialJoin);
      return run_spatial_join(ctx, *clause.as<C::SpatialJoin>(), std::move(input));
    case kind_of<C::FusedValidAtJoin>:
      fast_routes::taken(fast_routes::Route::ValidAtJoin);
      // The clause holds its join behind a pointer that is followed without a test, so the planner
      // must have set it.
      return run_valid_at_join(ctx, *clause.as<C::FusedValidAtJoin>()->join, std::move(input));
    default:
      // Every clause kind has its case above.
      return GraphError::internal(fmt::format("no executor for the {} clause", clause_kind_name(clause.kind())),
                                  TESSEL_HERE);
  }
}

// Gives one entry per labelled node in pattern order; relationships and nodes without a label add
// nothing. For (a:A|B)-[]->(b:C) the result is "A|B" and "C". Additional labels of a node are not
// listed.
std::vector<std::string> pattern_label_list(const std::vector<Pattern>& patterns) {
  std::vector<std::string> out;
  for (const Pattern& p : patterns)
    for (const PatternElement& el : p.elements) {
      const NodePattern* n = el.node();
      if (n == nullptr) continue;
      // Alternatives come first: when they are present, the single node type is not shown, even if
      // it is set as well.
      if (n->alt_labels)
        out.push_back(fmt::format("{}", fmt::join(*n->alt_labels, "|")));
      else if (n->node_type)
        out.push_back(*n->node_type);
    }
  return out;
}

namespace {

std::string match_label(std::string_view name, const MatchClause& m) {
  const std::vector<std::string> labels = pattern_label_list(m.patterns);
  if (labels.empty()) return std::string(name);
  // The join text carries the colon for the second and later labels, while the format supplies the
  // first: labels A|B and C under the name Match read "Match :A|B, :C".
  return fmt::format("{} :{}", name, fmt::join(labels, ", :"));
}

// An empty word stands for a range index and for one whose kind was not given; create_index_label
// relies on this to leave out the brackets.
std::string_view index_kind_word(IndexType kind) {
  switch (kind) {
    case IndexType::Text: return "TEXT";
    case IndexType::Point: return "POINT";
    case IndexType::Fulltext: return "FULLTEXT";
    case IndexType::Vector: return "VECTOR";
    case IndexType::Lookup: return "LOOKUP";
    case IndexType::Unspecified:
    case IndexType::Range: break;
  }
  return "";
}

std::string create_index_label(IndexType kind) {
  const std::string_view word = index_kind_word(kind);
  // A text index reads "CreateIndex (TEXT)", a range index plain "CreateIndex".
  return word.empty() ? std::string("CreateIndex") : fmt::format("CreateIndex ({})", word);
}

std::string schema_label(const SchemaCommand& command) {
  using S = SchemaCommand;
  return std::visit(
      [](const auto& c) -> std::string {
        using T = std::decay_t<decltype(c)>;
        // The branches are chosen at compile time because members such as c.index exist in one
        // alternative alone; with an ordinary if, the lambda would not compile for the others.
        if constexpr (std::is_same_v<T, S::ShowOntology>) return "ShowOntology";
        if constexpr (std::is_same_v<T, S::CreateIndex>) return create_index_label(c.index.index_type);
        // A kind of index that is not supported is still labelled like any other index creation;
        // the label says nothing about whether the command will succeed.
        if constexpr (std::is_same_v<T, S::UnsupportedIndexType>) return create_index_label(c.index_type);
        if constexpr (std::is_same_v<T, S::DropIndex>) return "DropIndex";
        if constexpr (std::is_same_v<T, S::ShowIndexes>) return "ShowIndexes";
        if constexpr (std::is_same_v<T, S::ShowProcedures>) return "ShowProcedures";
        if constexpr (std::is_same_v<T, S::ShowFunctions>) return "ShowFunctions";
        if constexpr (std::is_same_v<T, S::Constraint>) {
          using K = ConstraintCommand;
          if (std::holds_alternative<K::Create>(c.command.data)) return "CreateConstraint";
          if (std::holds_alternative<K::Drop>(c.command.data)) return "DropConstraint";
          // What is neither a creation nor a drop is labelled as showing, so a further constraint
          // command would need its own test above.
          return "ShowConstraints";
        }
        // The fallback for command types without a branch of their own.
        return "Schema";
      },
      command.data);
}

}  // namespace

// Starts from the name of the clause's kind and adds the details that set one use apart from
// another. A clause holds one alternative, so at most one of the tests applies, and a kind without
// a test keeps its bare name.
std::string clause_label(const Clause& clause) {
  using C = Clause;
  std::string name(clause_kind_name(clause.kind()));
  if (const auto* c = clause.as<C::Match>()) return match_label(name, c->clause);
  if (const auto* c = clause.as<C::OptionalMatch>()) return match_label(name, c->clause);
  if (const auto* c = clause.as<C::LoadCsv>()) return c->clause.with_headers ? name + " (with headers)" : name;
  if (const auto* c = clause.as<C::Schema>()) return schema_label(c->command);
  if (const auto* c = clause.as<C::FusedCountTypedNode>()) return fmt::format("{} :{}", name, c->node_type);
  if (const auto* c = clause.as<C::FusedCountLabelUnion>())
    return fmt::format("{} :{}", name, fmt::join(c->labels, "|"));
  if (const auto* c = clause.as<C::FusedCountTypedEdge>())
    return fmt::format("{} :{}{}", name, c->edge_type, c->undirected ? " undirected" : "");
  // The arrow gives the direction as seen from the anchor node, and "*" stands for edges of any
  // type. With the id 7, outgoing edges and the types A and B, the bracket reads "(anchor id 7 →
  // :A|B)".
  if (const auto* c = clause.as<C::FusedCountAnchoredEdges>())
    return fmt::format("{} (anchor id {} {} :{})", name, value_display_string(c->anchor_val),
                       c->anchor_direction == AnchorDirection::Outgoing ? "\u2192" : "\u2190",
                       c->edge_types ? fmt::format("{}", fmt::join(*c->edge_types, "|")) : std::string("*"));
  // The elements alternate between nodes and relationships, starting and ending with a node, so
  // halving their number with integer division gives the relationships: 5 elements make k=2. The
  // other two chain labels count the same way.
  if (const auto* c = clause.as<C::FusedChainPathCount>())
    return fmt::format("{} (k={})", name, c->pattern.elements.size() / 2);
  if (const auto* c = clause.as<C::FusedChainDistinctCount>())
    return fmt::format("{} (k={}{})", name, c->pattern.elements.size() / 2, c->group ? ", grouped" : "");
  if (const auto* c = clause.as<C::FusedChainGroupedPathCount>())
    return fmt::format("{} (k={})", name, c->pattern.elements.size() / 2);
  if (const auto* c = clause.as<C::FusedNodeScanAggregate>()) return c->where_predicate ? name + " +filter" : name;
  // Here k is the row limit, not a number of relationships as in the chain labels.
  if (const auto* c = clause.as<C::FusedNodeScanTopK>())
    return fmt::format("{} (k={}){}", name, c->limit, c->where_predicate ? " +filter" : "");
  // The containing type stands on the left of the sign and the contained one on the right.
  if (const auto* c = clause.as<C::SpatialJoin>())
    return fmt::format("{} :{} \u2287 :{}", name, c->container_type, c->probe_type);
  // A count alias means the join delivers a count, which the label marks as "(counted)".
  if (const auto* c = clause.as<C::FusedValidAtJoin>())
    return fmt::format("{} :{}{}", name, c->join->label, c->join->count_alias ? " (counted)" : "");
  return name;
}

}  // namespace tessel::cypher::exec
