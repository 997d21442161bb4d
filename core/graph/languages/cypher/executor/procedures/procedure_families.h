// The procedure bodies, family by family, as the route table calls them.
// Each answers rows whose columns are bound under their catalogue names.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <absl/functional/function_ref.h>

#include "datatypes/result.h"
#include "graph/algorithms/algorithm_frame.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/languages/cypher/executor/binding_row.h"
#include "graph/languages/cypher/executor/execution_context.h"
#include "graph/languages/cypher/executor/procedures/procedure_params.h"

namespace tessel::cypher::exec {

using ProcedureRows = std::vector<BindingRow>;

struct ReadCall {
  const ExecutionContext& ctx;
  const DirGraph& g;
  std::string_view name;  // canonical catalogue name
  ProcedureParams params;
  std::vector<std::string_view> named_yields = {};  // the columns YIELD names; empty without YIELD
  // The columns the call yields: those YIELD names, else every catalogue column.
  std::vector<std::string_view> resolved_yields = {};
  // Set when the call's rows are only counted: a body may then answer how
  // many rows it would give (`row_count`) and build none.
  bool count_only = false;
  std::optional<std::uint64_t> row_count = std::nullopt;
  // The name as the query wrote it, lower-cased and without "tessel." (an
  // alias stays the alias): the configuration check and the whole-graph
  // guard name the procedure so. Empty: the canonical name.
  std::string_view called_name = {};
};

struct WriteRunContext;

struct WriteCall {
  DirGraph& g;
  const ExecutionContext& ctx;
  std::string_view name;
  const ProcedureParams& params;
  const WriteRunContext* run = nullptr;  // the writing statement's settings
};

using ReadBody = Result<ProcedureRows> (*)(ReadCall&);
using WriteBody = Result<ProcedureRows> (*)(WriteCall&);

// Validity declarations.
Result<ProcedureRows> temporal_declare(WriteCall& call);
Result<ProcedureRows> temporal_undeclare(WriteCall& call);
Result<ProcedureRows> temporal_declarations(ReadCall& call);

// Graph algorithms and the catalogue listing.
Result<ProcedureRows> centrality_procedure(ReadCall& call);
Result<ProcedureRows> components_procedure(ReadCall& call);
Result<ProcedureRows> community_procedure(ReadCall& call);
Result<ProcedureRows> structure_procedure(ReadCall& call);
Result<ProcedureRows> ready_set_procedure(ReadCall& call);
// Clusters the nodes the input rows bind; its rows replace the input rows.
Result<ProcedureRows> cluster_procedure(ReadCall& call, const std::vector<BindingRow>& input);
Result<ProcedureRows> list_procedures_body(ReadCall& call);
// The query's deadline and cancel flag as an algorithm's stop conditions.
algo::AlgorithmDeadline algorithm_deadline(const ExecutionContext& ctx);
// The configuration check of the algorithm procedures: unknown keys refused,
// synonyms filled in, unknown type names warned about (or refused).
Result<void> check_analytic_config(ReadCall& call);

// Schema listings.
Result<ProcedureRows> schema_names_procedure(ReadCall& call);
Result<ProcedureRows> index_listing_procedure(ReadCall& call);
Result<ProcedureRows> constraint_listing_procedure(ReadCall& call);
// nodeTypeProperties and relTypeProperties, in the db.schema and apoc.meta forms.
Result<ProcedureRows> schema_property_procedure(ReadCall& call);
// db.schema, db.schema.visualization and db.graph_stats.
Result<ProcedureRows> schema_overview_procedure(ReadCall& call);
// db.property_stats and db.property_uniqueness.
Result<ProcedureRows> property_statistics_procedure(ReadCall& call);

// The rule procedures: structural and relationship rules, outline, kg_knn,
// the ontology audit and its listings.
Result<ProcedureRows> rule_procedure(ReadCall& call);
// db.ontology.declare, db.ontology.show and db.ontology.clear.
Result<ProcedureRows> ontology_declare(WriteCall& call);
Result<ProcedureRows> ontology_show(ReadCall& call);
Result<ProcedureRows> ontology_clear(WriteCall& call);

// affected_tests, rev_diff, dead_code and refresh_stats.
Result<ProcedureRows> analysis_procedure(ReadCall& call);
// table.upsert and table.delete.
Result<ProcedureRows> table_row_procedure(WriteCall& call);

// Node text indexes and node embedding stores: the body of a catalogue
// name, or null when the name has none here.
ReadBody retrieval_read_body(std::string_view name);
WriteBody retrieval_write_body(std::string_view name);

// db.relationship_embeddings.query (and db.embeddings.query, whose calls
// that name node stores are answered one by one): one call, and the calls of
// several rows at once. `next_params` gives the next row's parameters (none after the
// last); every call is read and checked in row order, then calls over the
// same stores are searched together, each store answering all their query
// vectors by one route. The rows come back per call, in order.
Result<ProcedureRows> relationship_store_query(ReadCall& call);
using NextCallParams = absl::FunctionRef<Result<std::optional<ProcedureParams>>()>;
Result<std::vector<ProcedureRows>> relationship_store_queries(const ExecutionContext& ctx, const DirGraph& g,
                                                              std::string_view name, NextCallParams next_params);

// Change capture.
Result<ProcedureRows> cdc_enable(WriteCall& call);
Result<ProcedureRows> cdc_disable(WriteCall& call);
Result<ProcedureRows> cdc_read_procedure(ReadCall& call);

}  // namespace tessel::cypher::exec
