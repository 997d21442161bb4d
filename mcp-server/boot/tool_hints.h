// Small pieces of behaviour the server attaches to tool calls it does not
// own: the code-graph tip after a `grep`, and the compact summary filed under
// a tool result's "_meta" "rivet/preview".
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "mcp-server/graph_tools/served_graph.h"
#include "rivet/server/json_rpc.h"

namespace tessel::mcp {

// The tip steering an agent from text search to the served code graph, for
// the tool `tool` called with `arguments` that answered `text`; none for a
// graph without "Function" and "Class" node types, and for other tools.
std::optional<std::string> grep_code_graph_hint(const ServedGraph& served, const std::string& tool,
                                                const rivet::Json& arguments, const std::string& text);

// The summary of one tool result: for a Cypher result envelope, its row
// count, coverage, first warnings, identity and navigation; for a failed call
// without structured content, where its error text is; null otherwise.
rivet::Json summarize_tool_result(const std::string& tool, const rivet::Json& result);

}  // namespace tessel::mcp
