// What the retrieval procedure files share: the parameter keys and readers
// of their calls, the arguments that name nodes and relationships, and the
// bodies the routers of retrieval_procedures.cpp hand calls to. Internal to
// executor/procedures/.
#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <map>
#include <tuple>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "datatypes/value_text.h"
#include "graph/embeddings/hnsw.h"
#include "graph/embeddings/hnsw_route.h"
#include "graph/embeddings/node_stores.h"
#include "graph/embeddings/relationship_stores.h"
#include "graph/embeddings/relationship_vector_search.h"
#include "graph/embeddings/relationship_writes.h"
#include "graph/embeddings/text_embedding.h"
#include "graph/embeddings/text_indexes.h"
#include "graph/embeddings/vector_scoring.h"
#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/expression/bindings.h"
#include "graph/languages/cypher/executor/match/path_binding.h"
#include "graph/languages/cypher/executor/procedures/procedure_families.h"
#include "graph/languages/cypher/executor/writes/write_clauses.h"
#include "graph/storage/backend/graph_backend.h"

namespace tessel::cypher::exec::retrieval_parts {

inline constexpr std::array<std::string_view, 2> kTypeColumnKeys = {"type", "text_column"};

inline constexpr std::array<std::string_view, 3> kTextBuildKeys = {"type", "text_column", "auto_refresh_limit"};

inline constexpr std::array<std::string_view, 7> kIndexBuildKeys = {
    "type", "text_column", "m", "ef_construction", "ef_search", "metric", "auto_refresh_limit"};

inline constexpr std::array<std::string_view, 8> kQueryKeys = {"type", "types", "text_column", "vector",
                                                               "text", "top_k", "exact",       "metric"};

Value retrieval_count_value(std::uint64_t n);

GraphError call_failure(std::string_view name, std::string_view message);

// A required text that is not empty.
Result<std::string> required_name(const ProcedureParams& params, std::string_view key, std::string_view name);

Result<std::optional<std::uint64_t>> non_negative_param(const ProcedureParams& params, std::string_view key,
                                                        std::string_view name);

Result<std::optional<std::uint64_t>> positive_param(const ProcedureParams& params, std::string_view key,
                                                    std::string_view name);

struct TypeColumn {
  std::string type;
  std::string column;
};

Result<TypeColumn> read_type_column(const ProcedureParams& params, std::string_view name);

Result<void> check_keys(std::string_view name, const ProcedureParams& params,
                        std::span<const std::string_view> accepted);

Result<ProcedureRows> text_index_build(WriteCall& call);

Result<ProcedureRows> text_index_refresh(WriteCall& call);

Result<ProcedureRows> text_index_drop(WriteCall& call);

struct ListFilters {
  std::optional<std::string> type;
  std::optional<std::string> column;
};

Result<ListFilters> read_filters(const ReadCall& call);

Result<ProcedureRows> text_index_list(ReadCall& call);

inline constexpr std::array<std::string_view, 4> kSetKeys = {"type", "text_column", "entries", "metric"};

// The node a value names (a Node or NodeRef bound earlier) and its type.
Result<std::pair<std::uint32_t, std::string>> node_arg(const DirGraph& g, const Value& v, std::string_view name,
                                                       const std::string& label);

std::vector<float> numeric_list(const ValueList& list, bool& ok);

Result<ProcedureRows> store_set(WriteCall& call);

// The HNSW build options of an index-building call.
Result<embeddings::IndexBuildRequest> read_index_build_request(const WriteCall& call);

Result<ProcedureRows> store_drop(WriteCall& call);

Result<ProcedureRows> store_build_index(WriteCall& call);

Result<ProcedureRows> store_refresh_index(WriteCall& call);

Result<ProcedureRows> store_drop_index(WriteCall& call);

Result<ProcedureRows> store_list(ReadCall& call);

Result<std::vector<float>> read_query_vector(const ProcedureParams& params, std::string_view name);

Result<ProcedureRows> store_query(ReadCall& call);

Result<ProcedureRows> node_vectors_remove(WriteCall& call);

inline constexpr std::string_view kNotRelationships = "'relationships' must contain relationships";

// The refusal of a relationship listed twice in the list `list`.
GraphError repeated_relationship(const DirGraph& g, std::string_view name, storage::EdgeIndex slot,
                                 std::string_view list, std::size_t first, std::size_t again);

// The relationship a value names: of the type, bound by this statement and
// still live. A value that is no relationship is refused with `not_one`.
Result<storage::EdgeIndex> typed_relationship_arg(const ExecutionContext& ctx, const DirGraph& g, const Value& v,
                                                  const std::string& type, std::string_view name,
                                                  const std::string& label, std::string_view not_one);

Result<ProcedureRows> relationship_store_set(WriteCall& call);

Result<ProcedureRows> relationship_store_remove(WriteCall& call);

Result<ProcedureRows> relationship_store_drop(WriteCall& call);

Result<ProcedureRows> relationship_store_build_index(WriteCall& call);

Result<ProcedureRows> relationship_store_refresh_index(WriteCall& call);

Result<ProcedureRows> relationship_store_drop_index(WriteCall& call);

Result<ProcedureRows> relationship_store_list(ReadCall& call);

Result<ProcedureRows> node_embeddings_embed(WriteCall& call);

Result<ProcedureRows> relationship_embeddings_embed(WriteCall& call);

// The routed procedure of a router call: its entity parameter read and taken
// out of the parameters.
Result<std::string> routed_name(std::string_view name, ProcedureParams& params);

ReadBody retrieval_read_body_of(std::string_view name);

}  // namespace tessel::cypher::exec::retrieval_parts
