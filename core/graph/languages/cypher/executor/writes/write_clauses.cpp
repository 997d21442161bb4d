/*
 * Carries a writing statement's rows through its clauses, each clause taking the row set the one
 * before it left. Two whole-statement shapes, UNWIND with CREATE and UNWIND with MERGE, are tried
 * first on routes that count rows instead of building them; whatever they decline goes to the
 * clause loop. In that loop a clause that is not skipped passes a deadline check, runs, is held to
 * the row and work budgets, and has its relationship bindings stamped before the next one starts.
 * Budget, identity registry and warnings are shared through the WriteRunContext, while the write
 * counters add up in one MutationStats.
 */
#include "graph/languages/cypher/executor/writes/write_clauses.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/match/dir_graph_reader.h"
#include "graph/languages/cypher/executor/pipeline/clauses.h"
#include "graph/languages/cypher/executor/pipeline/dispatcher.h"
#include "graph/languages/cypher/executor/pipeline/match_seam.h"
#include "graph/languages/cypher/executor/procedures/procedure_call.h"
#include "graph/languages/cypher/executor/writes/unwind_create.h"
#include "graph/languages/cypher/executor/writes/unwind_merge.h"
#include "graph/languages/cypher/planner/query_inspection.h"
#include "graph/languages/cypher/planner/row_columns.h"
#include "graph/schema/index_declarations.h"
#include "platform/fast_routes.h"

namespace tessel::cypher::exec {

using C = Clause;

// A CALL is not counted here even when its procedure writes; the runner recognises that case by
// the procedure's name. Schema commands are counted, yet run_update_clause has no branch for them,
// so callers must route them apart.
bool is_write_clause_kind(const Clause& clause) {
  return std::holds_alternative<C::Create>(clause.data) || std::holds_alternative<C::Set>(clause.data) ||
         std::holds_alternative<C::Delete>(clause.data) || std::holds_alternative<C::Remove>(clause.data) ||
         std::holds_alternative<C::Merge>(clause.data) || std::holds_alternative<C::Foreach>(clause.data) ||
         std::holds_alternative<C::Schema>(clause.data);
}

// The context keeps a pointer to `reader`, so the reader must outlive it. Budget and identity
// registry are shared rather than copied: contexts filled from the same run work against the same
// objects.
void fill_write_context(ExecutionContext& ctx, const GraphReader& reader, const WriteRunContext& wctx) {
  ctx.graph = &reader;
  ctx.parameters = wctx.params;
  ctx.deadline = wctx.deadline;
  ctx.cancel_flag = wctx.cancel_flag;
  ctx.budget = wctx.budget;
  ctx.identity_registry = wctx.identity;
}

// Builds a throwaway context so that the runner's check goes through the same check_deadline as
// the executors' own.
Result<void> check_write_deadline(const DirGraph& g, const WriteRunContext& wctx) {
  DirGraphReader reader(g);
  ExecutionContext ctx;
  fill_write_context(ctx, reader, wctx);
  return check_deadline(ctx);
}

namespace {

// Clauses that need one row to act on when they open a statement: RETURN 1 yields a row because it
// is evaluated once for the empty one. MATCH is left out because it produces the first rows
// itself, and SET, REMOVE and DELETE because they have no binding to work on yet.
bool seeds_empty_row(const Clause& first) {
  return std::holds_alternative<C::Filter>(first.data) || std::holds_alternative<C::With>(first.data) ||
         std::holds_alternative<C::Unwind>(first.data) || std::holds_alternative<C::Create>(first.data) ||
         std::holds_alternative<C::Merge>(first.data) || std::holds_alternative<C::Foreach>(first.data) ||
         std::holds_alternative<C::Call>(first.data) || std::holds_alternative<C::CallSubquery>(first.data) ||
         std::holds_alternative<C::Return>(first.data);
}

bool is_match(const Clause& c) {
  return std::holds_alternative<C::Match>(c.data) || std::holds_alternative<C::OptionalMatch>(c.data);
}

// Holds the statement's writes so far, not those of the last clause, to the work limit. Index and
// constraint counters are not part of the sum. The overflow check applies even when no limit is
// set.
Result<void> check_work_total(const WriteRunContext& wctx, const MutationStats& s) {
  const std::uint64_t parts[] = {s.nodes_created, s.relationships_created, s.properties_set,
                                 s.nodes_deleted, s.relationships_deleted, s.properties_removed};
  std::uint64_t total = 0;
  // A wrapped sum would look small and slip under the limit, so overflow is an error of its own.
  for (std::uint64_t p : parts)
    if (__builtin_add_overflow(total, p, &total)) return GraphError::execution(std::string(kWorkCounterOverflow));
  if (wctx.budget->max_work_units) return check_work_units(*wctx.budget, total, "mutation clauses");
  return {};
}

// Gives every relationship binding and path step without an identity stamp
// one from the run's registry, so later clauses can tell a reused slot.
void stamp_identities(RowSet& rows, IdentityRegistry& registry) {
  // Held for the whole pass, since stamp_of reads the registry's generation and incarnations for
  // every binding it stamps.
  MutexLock lock(registry.mutex);
  auto stamp_of = [&](std::uint32_t slot) ABSL_EXCLUSIVE_LOCKS_REQUIRED(registry.mutex) {
    return IdentityStamp{true, registry.generation, registry.incarnations.of(slot)};
  };
  for (BindingRow& row : rows.rows) {
    // An existing stamp is kept. It records the slot's incarnation when the relationship was
    // bound; renewing it after the slot was reused would make an old binding pass for the new
    // relationship.
    for (auto& [name, rel] : row.relationships)
      if (!rel.identity.present) rel.identity = stamp_of(rel.edge);
    for (auto& [name, path] : row.paths) {
      if (!path.identities) path.identities.emplace();
      // Stamps run parallel to the hops, so the list is brought to the same length before both are
      // indexed by i.
      path.identities->resize(path.hops.size());
      for (std::size_t i = 0; i < path.hops.size(); ++i)
        if (!(*path.identities)[i].present) (*path.identities)[i] = stamp_of(path.hops[i].edge);
    }
  }
}

// UNWIND $list AS x CREATE (...) as the whole statement, with every check
// the clause loop below makes for the two clauses, in its order, and the
// unwound rows never built. The UNWIND's own checks come first: the
// deadline, then the list against the work and row budgets (as
// execute_unwind makes them), then the runner's after the clause.
Result<RowSet> run_unwind_create(DirGraph& g, const std::vector<Clause>& clauses, const UnwoundRows& elements,
                                 const WriteRunContext& wctx, MutationStats& stats) {
  // The unchecked accesses here and to the node pattern below rely on unwind_create_list having
  // accepted these clauses.
  const UnwindClause& unwind = clauses[0].as<C::Unwind>()->clause;
  const CreateClause& create = clauses[1].as<C::Create>()->clause;
  const std::uint64_t n = elements.size();
  TESSEL_TRY(check_write_deadline(g, wctx));
  {
    DirGraphReader reader(g);
    ExecutionContext ctx;
    fill_write_context(ctx, reader, wctx);
    TESSEL_TRY(check_deadline(ctx));
    TESSEL_TRY(check_deadline(ctx));
    // The order of the two budget checks decides which error is reported when a list exceeds both.
    TESSEL_TRY(check_work_budget(ctx, n, "work units", "UNWIND collection"));
    TESSEL_TRY(check_row_budget(*ctx.budget, 0, n, "UNWIND"));
    // Polls the deadline and cancel flag once per 4096 elements: 10000 elements give checks at 0,
    // 4096 and 8192, and an empty list gives none.
    for (std::uint64_t i = 0; i < n; i += 4096) TESSEL_TRY(check_deadline(ctx));
  }
  // No rows exist on this route, so n stands in for the number the clause would have held.
  TESSEL_TRY(check_row_budget(*wctx.budget, 0, n, clause_label(clauses[0])));
  TESSEL_TRY(check_work_total(wctx, stats));

  TESSEL_TRY(check_write_deadline(g, wctx));
  TESSEL_TRY(create_unwound_nodes(g, unwind, *create.patterns[0].elements[0].node(), elements, wctx, stats));
  if (stats.relationships_created > 0) invalidate_edge_caches(g);
  TESSEL_TRY(check_row_budget(*wctx.budget, 0, n, clause_label(clauses[1])));
  TESSEL_TRY(check_work_total(wctx, stats));
  return RowSet{};
}

// UNWIND $ids AS x MERGE (v:T {id: x}) [RETURN count(v)] as the whole
// statement, with the checks the clause loop below makes for its clauses,
// in its order: the UNWIND's (as execute_unwind makes them) and the
// runner's after each clause, the rows counted rather than made. None, with
// nothing written, when the batch does not take the ids.
Result<std::optional<RowSet>> run_unwind_merge(DirGraph& g, const std::vector<Clause>& clauses, const ValueList& ids,
                                               const WriteRunContext& wctx, MutationStats& stats) {
  // Relies on unwind_merge_list having matched the clauses: a MERGE of one element, which is a
  // node.
  const CreateNodePattern& node = *clauses[1].as<C::Merge>()->clause.pattern.elements[0].node();
  const std::uint64_t n = ids.size();
  TESSEL_TRY(check_write_deadline(g, wctx));
  {
    DirGraphReader reader(g);
    ExecutionContext ctx;
    fill_write_context(ctx, reader, wctx);
    TESSEL_TRY(check_deadline(ctx));
    TESSEL_TRY(check_work_budget(ctx, n, "work units", "UNWIND collection"));
    TESSEL_TRY(check_row_budget(*ctx.budget, 0, n, "UNWIND"));
  }
  TESSEL_TRY(check_row_budget(*wctx.budget, 0, n, clause_label(clauses[0])));
  TESSEL_TRY(check_work_total(wctx, stats));
  TESSEL_TRY(check_write_deadline(g, wctx));
  // Up to here there have been checks but no writes, so on a refusal the clause loop can start the
  // statement from the beginning without merging an id twice.
  if (!TESSEL_TRY(merge_unwound_ids(g, node, ids, wctx, stats))) return std::optional<RowSet>();
  TESSEL_TRY(check_row_budget(*wctx.budget, 0, n, clause_label(clauses[1])));
  TESSEL_TRY(check_work_total(wctx, stats));
  RowSet out;
  // The count is of rows, not of distinct nodes: ids [1, 1, 2] answer 3, although at most two
  // nodes are created.
  if (std::optional<std::string> column = unwind_merge_count_column(clauses)) {
    TESSEL_TRY(check_write_deadline(g, wctx));
    out.columns.push_back(*column);
    row_set_value(out.rows.emplace_back(), *column, Value(static_cast<std::int64_t>(n)));
    // The RETURN folds all rows into one, so its row budget is checked against 1 rather than n.
    TESSEL_TRY(check_row_budget(*wctx.budget, 0, 1, clause_label(clauses[2])));
    TESSEL_TRY(check_work_total(wctx, stats));
  }
  // An engaged result means the statement is done, even when its row set is empty because there
  // was no RETURN; a disengaged one means the batch was refused.
  return std::optional<RowSet>(std::move(out));
}

// Reader and context are made anew for each clause, so evaluation state passes between clauses
// through the rows and the shared parts of wctx alone.
Result<RowSet> run_read_clause(const DirGraph& g, const Clause& clause, RowSet rows, const WriteRunContext& wctx) {
  DirGraphReader reader(g);
  ExecutionContext ctx;
  fill_write_context(ctx, reader, wctx);
  return execute_clause(ctx, clause, std::move(rows));
}

}  // namespace

std::optional<std::string> declared_type_field(const FieldAliases& aliases, std::string_view type) {
  auto it = aliases.find(std::string(type));
  if (it == aliases.end() || it->second == "title") return std::nullopt;
  return it->second;
}

// CREATE and MERGE consume the rows and return their own set. The other clauses work on `rows` in
// place and reach the common return at the end.
Result<RowSet> run_update_clause(DirGraph& g, const Clause& clause, RowSet rows, const WriteRunContext& wctx,
                                 MutationStats& stats, std::vector<std::uint32_t>* deleted) {
  if (const auto* c = std::get_if<C::Create>(&clause.data))
    return execute_create(g, c->clause, std::move(rows), stats, wctx);
  if (const auto* s = std::get_if<C::Set>(&clause.data)) {
    TESSEL_TRY(execute_set(g, s->clause, rows, stats, wctx));
  } else if (const auto* r = std::get_if<C::Remove>(&clause.data)) {
    TESSEL_TRY(execute_remove(g, r->clause, rows, stats, wctx));
  } else if (const auto* d = std::get_if<C::Delete>(&clause.data)) {
    std::vector<std::uint32_t> removed;
    TESSEL_TRY(execute_delete(g, d->clause, rows, stats, wctx, &removed));
    // Must follow a successful delete and precede the next clause: the freed slots may be filled
    // again, and a binding left as it was would then point at a different node.
    forget_deleted_nodes(rows, removed);
    // Appended rather than assigned, so one list can gather the nodes of several deletes, as when
    // a FOREACH is handed the same pointer.
    if (deleted) deleted->insert(deleted->end(), removed.begin(), removed.end());
  } else if (const auto* m = std::get_if<C::Merge>(&clause.data)) {
    return execute_merge(g, m->clause, std::move(rows), stats, wctx);
  } else if (const auto* f = std::get_if<C::Foreach>(&clause.data)) {
    TESSEL_TRY(execute_foreach(g, *f, rows, stats, wctx, deleted));
  } else {
    // Reached by reading clauses and also by schema commands, which is_write_clause_kind accepts.
    return GraphError::internal(fmt::format("{} is not an updating clause", clause_label(clause)), TESSEL_HERE);
  }
  return rows;
}

namespace {

// After CREATE INDEX on a node label: a warning when queries will not read
// the index it made.
void note_unread_index(DirGraph& g, const SchemaCommand& command, std::vector<std::string>& warnings) {
  const auto* create = std::get_if<SchemaCommand::CreateIndex>(&command.data);
  if (create == nullptr) return;
  const auto* node = std::get_if<IndexTarget::Node>(&create->index.target.data);
  const std::vector<std::string>& properties = create->index.properties;
  if (node == nullptr || properties.empty()) return;
  std::optional<std::string> warning;
  if (properties.size() == 1) {
    if (std::optional<std::string> reason = persistent_index_read_check(g, node->label, properties[0]))
      warning = fmt::format("CREATE INDEX on {}.{} was created but queries will not read it: {}", node->label,
                            properties[0], *reason);
  } else {
    for (const std::string& p : properties) {
      if (!is_reserved_property_name(p)) continue;
      warning = fmt::format(
          "CREATE INDEX on {}.({}) was created but queries will not read it: '{}' resolves to the node type on a "
          "node that stores no '{}', which the index does not hold. Lookups scan.",
          node->label, fmt::join(properties, ","), p, p);
      // The first reserved property is enough to explain the warning, so later ones are not named.
      break;
    }
  }
  // The warnings list belongs to the whole run, so a text already in it is not added again.
  if (warning && std::find(warnings.begin(), warnings.end(), *warning) == warnings.end())
    warnings.push_back(std::move(*warning));
}

}  // namespace

Result<RowSet> run_write_clauses(DirGraph& g, const std::vector<Clause>& clauses, RowSet rows,
                                 const WriteRunContext& wctx, MutationStats& stats, bool after_load_csv,
                                 std::vector<ProfileRow>* profile) {
  // The shortcuts need a plain start. Incoming rows would each be multiplied by the UNWIND, and a
  // profile wants an entry per clause, which these routes do not produce.
  if (!after_load_csv && profile == nullptr && rows.rows.empty()) {
    if (const std::optional<UnwoundRows> elements = unwind_create_list(clauses, wctx)) {
      // Counted before the run because this route does not hand the statement back; the MERGE
      // route below is counted once the batch has accepted the ids.
      fast_routes::taken(fast_routes::Route::UnwindCreate);
      return run_unwind_create(g, clauses, *elements, wctx, stats);
    }
    if (const ValueList* ids = unwind_merge_list(clauses, wctx)) {
      if (std::optional<RowSet> merged = TESSEL_TRY(run_unwind_merge(g, clauses, *ids, wctx, stats))) {
        fast_routes::taken(fast_routes::Route::UnwindMerge);
        return std::move(*merged);
      }
    }
  }
  // Records held as columns are read as rows on every other road.
  if (has_row_columns(wctx.params.map())) {
    // Expansion works on a copy of the parameters, leaving the caller's as they were. The copied
    // context still shares budget, identity registry, warnings and undo list with the original.
    // The nested call tries both shortcuts again on plain lists, and depends on expand_row_columns
    // leaving no column-held records, or it would arrive here again.
    ParamMap params = wctx.params.map();
    expand_row_columns(params);
    WriteRunContext expanded = wctx;
    expanded.params = std::move(params);
    return run_write_clauses(g, clauses, std::move(rows), expanded, stats, after_load_csv, profile);
  }
  // Without this row an opening UNWIND or CREATE would have nothing to run for. In a LOAD CSV
  // batch the batch's rows take that part, and a seed would be one row too many.
  if (!after_load_csv && !clauses.empty() && seeds_empty_row(clauses.front())) rows.rows.emplace_back();
  bool skipping = false;
  for (std::size_t i = 0; i < clauses.size(); ++i) {
    const Clause& clause = clauses[i];
    TESSEL_TRY(check_write_deadline(g, wctx));
    // A MATCH that starts from no rows (and the MATCHes right after it) has
    // nothing to extend; the first clause still produces the first rows.
    if (is_match(clause)) {
      // If the first of three MATCH clauses finds nothing, the other two are skipped, OPTIONAL
      // MATCH included. The rows are unchanged, so the budget checks and stamping are passed over
      // as well.
      if ((i > 0 || after_load_csv) && (skipping || rows.rows.empty())) {
        skipping = true;
        // A skipped clause still gets its profile entry, with zero rows and time.
        if (profile) profile->push_back(ProfileRow{clause_label(clause), 0, 0, 0});
        continue;
      }
    } else {
      skipping = false;
    }
    // Read now, because the rows are moved into the clause below.
    const std::uint64_t rows_in = rows.rows.size();
    const auto started = std::chrono::steady_clock::now();
    if (is_write_clause_kind(clause) && !std::holds_alternative<C::Schema>(clause.data)) {
      rows = TESSEL_TRY(run_update_clause(g, clause, std::move(rows), wctx, stats, nullptr));
    } else if (const auto* call = std::get_if<C::Call>(&clause.data);
               call != nullptr && is_writing_procedure_name(call->clause.procedure_name)) {
      // Checked before the call, so a procedure outside the write scope is refused before it
      // writes anything.
      TESSEL_TRY(check_procedure_write_scope(wctx.write_scope, call->clause.procedure_name));
      rows = TESSEL_TRY(run_mutating_call(g, call->clause, std::move(rows), wctx));
    } else if (const auto* schema = std::get_if<C::Schema>(&clause.data)) {
      // The rows pass through a schema command untouched, and just the index and constraint
      // counters are taken over.
      const MutationStats done = TESSEL_TRY(run_schema_statement(g, schema->command, wctx));
      stats.indexes_added += done.indexes_added;
      stats.indexes_removed += done.indexes_removed;
      stats.constraints_added += done.constraints_added;
      stats.constraints_removed += done.constraints_removed;
      note_unread_index(g, schema->command, *wctx.warnings);
    } else if (const auto* m = std::get_if<C::Match>(&clause.data);
               m != nullptr && i == 0 && !after_load_csv && profile == nullptr && rows.rows.empty() &&
               i + 1 < clauses.size() && std::holds_alternative<C::Where>(clauses[i + 1].data) &&
               filters_joined_opening(m->clause)) {
      // The opening join's rows go through the WHERE after it as they are
      // made: the rows it drops are never held.
      fast_routes::taken(fast_routes::Route::JoinedPatternsWhere);
      DirGraphReader reader(g);
      ExecutionContext ctx;
      fill_write_context(ctx, reader, wctx);
      rows = TESSEL_TRY(run_joined_opening_where(ctx, m->clause, clauses[i + 1], rows.columns));
      // The WHERE has already been applied, so it is stepped over. `clause` still names the MATCH,
      // and the row budget below is therefore checked under its label, against the filtered rows.
      ++i;
    } else {
      rows = TESSEL_TRY(run_read_clause(g, clause, std::move(rows), wctx));
    }
    // These checks come after the clause has run, so when one fails the clause's writes are
    // already in the graph.
    TESSEL_TRY(check_row_budget(*wctx.budget, 0, rows.rows.size(), clause_label(clause)));
    TESSEL_TRY(check_work_total(wctx, stats));
    if (profile) {
      const auto elapsed = std::chrono::steady_clock::now() - started;
      const auto us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
      profile->push_back(
          ProfileRow{clause_label(clause), rows_in, rows.rows.size(), us > 0 ? static_cast<std::uint64_t>(us) : 0});
    }
    // Done before the next clause, which may delete a relationship and let its slot be reused; a
    // stamp taken later could no longer tell the two apart.
    stamp_identities(rows, *wctx.identity);
  }
  return rows;
}

}  // namespace tessel::cypher::exec
