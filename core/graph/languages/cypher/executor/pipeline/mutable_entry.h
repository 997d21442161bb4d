// The statement entry for a graph the caller holds for writing. A statement
// without a writing clause runs exactly as execute_read runs it; a writing
// statement runs its clauses through the write-clause runner and is
// all-or-nothing: a statement snapshot (the storage's undo journal plus a
// light copy of the rest) is taken before the first write, and any failure
// (a clause, a budget, the deadline, a cancellation) rolls it back, so no
// partial change remains.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "datatypes/result.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/languages/cypher/executor/pipeline/query_entry.h"
#include "graph/languages/cypher/executor/pipeline/query_result.h"

namespace tessel::cypher::exec {

// The generation of a write statement's relationship identity registry: a
// process-wide counter from 1, so every statement gets its own.
std::uint64_t next_identity_generation();

// REQUIRES: the caller holds `graph` exclusively for the whole call. On
// success the graph's mutation version is one higher; on failure the graph
// is as it was before the call.
Result<QueryResult> execute_mut(DirGraph& graph, std::string_view text, const QueryOptions& options);

// Makes a finished statement's changes durable (a durable graph appends them
// to its write-ahead log). It runs once, after the statement succeeded and
// before its snapshot is dropped; an error, or a failed allocation inside it,
// takes the whole statement back and becomes the statement's error.
using StatementPublisher = std::function<Result<void>(DirGraph&)>;
// The same, with `publish` between the statement and its commit; an empty
// `publish` is the call above.
Result<QueryResult> execute_mut(DirGraph& graph, std::string_view text, const QueryOptions& options,
                                const StatementPublisher& publish);

}  // namespace tessel::cypher::exec
