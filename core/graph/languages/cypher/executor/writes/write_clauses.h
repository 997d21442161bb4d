// The write-clause runner: runs the clause list of a writing statement over
// one row set, clause by clause. CREATE and SET go to their executors here;
// every reading clause goes to the pipeline's dispatcher against a fresh view
// of the graph as the earlier clauses left it.
//
// A clause fails with its error (a refused constraint as its
// ConstraintViolation). The runner undoes nothing: a clause that fails leaves
// the writes of earlier clauses and rows in the graph it was given; the
// statement entry (execute_mut) takes the whole statement back.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "datatypes/result.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/dir_graph/index_layers/index_upkeep.h"
#include "graph/embeddings/text_embedder.h"
#include "graph/features/temporal/interval_checks.h"
#include "graph/languages/cypher/executor/execution_context.h"
#include "graph/languages/cypher/executor/pipeline/query_result.h"
#include "graph/languages/cypher/executor/pipeline/row_set.h"
#include "graph/languages/cypher/executor/writes/write_scope.h"
#include "graph/languages/cypher/parser/clause.h"
#include "graph/mutation/base/violations.h"
#include "graph/mutation/bound_writes.h"
#include "graph/mutation/update_check.h"

namespace tessel::cypher::exec {

// The property list a relationship held before the statement first wrote it.
// The storage journal does not cover relationship property edits, so the
// statement keeps these itself and restores them (newest first) on rollback.
struct EdgePropertyUndo {
  std::uint32_t edge = 0;
  std::vector<std::pair<tessel::InternedKey, Value>> properties;
};

// What the runner lends the write-clause executors.
struct WriteRunContext {
  SharedParams params;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::shared_ptr<std::atomic<bool>> cancel_flag;
  std::shared_ptr<WorkBudget> budget = std::make_shared<WorkBudget>();
  std::shared_ptr<IdentityRegistry> identity = std::make_shared<IdentityRegistry>();
  std::shared_ptr<std::vector<EdgePropertyUndo>> edge_undo = std::make_shared<std::vector<EdgePropertyUndo>>();
  // The node types the statement may write; none: unrestricted.
  std::optional<WriteScope> write_scope;
  // Warnings the statement's writing procedures raised.
  std::shared_ptr<std::vector<std::string>> warnings = std::make_shared<std::vector<std::string>>();
  // The caller's model for the embedding procedures; empty: none offered.
  embeddings::TextEmbedderSource text_embedder;
  // The writes of the update being applied that touch a declared validity
  // bound, judged once the update's row is written, before anything else.
  std::shared_ptr<mutation::BoundWrites> bound_writes = std::make_shared<mutation::BoundWrites>();
  // The elements the statement wrote under a validity declaration, and those
  // left with an empty interval: reported once, when the statement ends.
  std::shared_ptr<temporal::EmptyRowsSummary> intervals = std::make_shared<temporal::EmptyRowsSummary>();
};

// An interval check's refusal as the statement's error.
Result<void> interval_refusal(MessageOr<void> judged);
// Judges the noted writes of one update (each node under the declarations
// whose bounds it wrote, each relationship under those that govern it) and
// forgets them; the first refusal fails the statement.
Result<void> judge_bound_writes(const DirGraph& g, const WriteRunContext& wctx);

// A type's declared id or title field; none when it has none or the field is
// named "title".
std::optional<std::string> declared_type_field(const FieldAliases& aliases, std::string_view type);

// The node a SET or REMOVE item writes: a node binding, or a node value
// (or reference) whose slot still holds that node; none when the variable is
// unbound or null; a relationship or any other value is refused.
Result<std::optional<std::uint32_t>> resolve_node_target(const DirGraph& g, const BindingRow& row,
                                                         const std::string& variable, std::string_view clause_word);

// Before SET or REMOVE: a copy of the rows in which every relationship value
// held by one of `names` (without a relationship binding of that name) is
// also bound as the relationship it was read from; none when no row needs
// it. A value from another statement, or one whose slot was retired or now
// holds another relationship, is refused.
Result<std::optional<RowSet>> rebind_relationship_values(const DirGraph& g, const RowSet& rows,
                                                         const std::vector<std::string>& names,
                                                         const WriteRunContext& wctx);

// After SET or REMOVE: the node and relationship values that `names` hold
// are read again, so later clauses see what was written.
void refresh_target_values(const DirGraph& g, RowSet& rows, const std::vector<std::string>& names,
                           const IdentityRegistry& identity);

// The constraint check of one node property write (`value` null or Null: a
// removal) before anything is stored: the node's key tuples before and after,
// or the refusal's ConstraintViolation error.
Result<mutation::KeyTupleChange> check_node_update(DirGraph& g, std::string_view type, std::uint32_t node,
                                                   std::string_view property, const Value* value,
                                                   const WriteRunContext& wctx);

// One node property written as a SET item writes it (identity, scope,
// schema, type and constraint checks, indexes and provenance stamps), outside
// the statement's counters.
Result<void> set_node_property_checked(DirGraph& g, std::uint32_t node, const std::string& property, Value value,
                                       const WriteRunContext& wctx);

// After a node property write: the property, range and composite indexes
// and the constraint key index follow the stored values.
Result<void> finish_node_write(DirGraph& g, const IndexedValuesBefore& indexed, const mutation::KeyTupleChange& keys);

// REMOVE v.p for one row: a relationship binding takes the relationship
// route, anything else the node route.
Result<void> remove_property_of(DirGraph& g, const BindingRow& row, const std::string& variable,
                                const std::string& property, MutationStats& stats, const WriteRunContext& wctx);

Result<void> execute_remove(DirGraph& g, const RemoveClause& clause, RowSet& rows, MutationStats& stats,
                            const WriteRunContext& wctx);

// Puts back the relationship property lists the statement changed.
void restore_edge_properties(DirGraph& g, std::vector<EdgePropertyUndo>& undo);

inline constexpr std::string_view kWorkCounterOverflow = "Mutation work counter overflow";
inline constexpr std::string_view kNodeIdImmutable = "Cannot SET node id — it is immutable";

// Writing clauses: CREATE, SET, DELETE, REMOVE, MERGE, FOREACH, schema DDL.
bool is_write_clause_kind(const Clause& clause);

// `after_load_csv`: the clauses run on one batch of a LOAD CSV that already
// ran (no empty row is seeded, and a first MATCH from no rows is skipped).
// `profile`: when given, one row per clause is appended.
Result<RowSet> run_write_clauses(DirGraph& g, const std::vector<Clause>& clauses, RowSet input,
                                 const WriteRunContext& wctx, MutationStats& stats, bool after_load_csv = false,
                                 std::vector<ProfileRow>* profile = nullptr);

Result<RowSet> execute_create(DirGraph& g, const CreateClause& clause, RowSet rows, MutationStats& stats,
                              const WriteRunContext& wctx);
Result<void> execute_set(DirGraph& g, const SetClause& clause, RowSet& rows, MutationStats& stats,
                         const WriteRunContext& wctx);

// DELETE (and DETACH DELETE) over the rows, all-or-nothing for the clause.
// `deleted_nodes`, when given, receives the nodes removed.
Result<void> execute_delete(DirGraph& g, const DeleteClause& clause, const RowSet& rows, MutationStats& stats,
                            const WriteRunContext& wctx, std::vector<std::uint32_t>* deleted_nodes);

Result<RowSet> execute_merge(DirGraph& g, const MergeClause& clause, RowSet rows, MutationStats& stats,
                             const WriteRunContext& wctx);
// `deleted_out`, when given, receives the nodes the body deleted.
Result<void> execute_foreach(DirGraph& g, const Clause::Foreach& clause, RowSet& rows, MutationStats& stats,
                             const WriteRunContext& wctx, std::vector<std::uint32_t>* deleted_out);

// One updating clause (CREATE, SET, REMOVE, DELETE, MERGE, FOREACH) over the
// rows; the nodes a DELETE removed are appended to `deleted` and their
// bindings forgotten.
Result<RowSet> run_update_clause(DirGraph& g, const Clause& clause, RowSet rows, const WriteRunContext& wctx,
                                 MutationStats& stats, std::vector<std::uint32_t>* deleted);

// CREATE / DROP INDEX and CREATE / DROP CONSTRAINT; the counters of the
// statement (indexes and constraints added or removed).
Result<MutationStats> run_schema_statement(DirGraph& g, const SchemaCommand& command, const WriteRunContext& wctx);
Result<MutationStats> run_constraint_statement(DirGraph& g, const ConstraintCommand& command,
                                               const WriteRunContext& wctx);

// Turns the bindings of deleted nodes into null values, so later clauses
// skip them (SET writes nothing) and never reach a node that a later CREATE
// puts in the freed slot.
void forget_deleted_nodes(RowSet& rows, std::span<const std::uint32_t> deleted);

// The run's deadline and cancel flag, read once.
Result<void> check_write_deadline(const DirGraph& g, const WriteRunContext& wctx);

// Fills a context that reads `reader` under the run's settings.
void fill_write_context(ExecutionContext& ctx, const GraphReader& reader, const WriteRunContext& wctx);

}  // namespace tessel::cypher::exec
