// The one road of every tools/call: session check, router lookup, the
// budget argument, the handler with the session visible to it, the
// product's guidance under "_meta", and the bounding of an oversized result.
#pragma once

#include "rivet/server/json_rpc.h"
#include "rivet/server/rivet_server.h"

namespace tessel::rivet {

// `params` is the request's params object: "name" and optional "arguments".
RpcAnswer call_tool(const RivetServer& server, const Json& params, const RequestContext& ctx);

// A route's definition as tools/list shows it (with the budget argument).
Json listed_tool_definition(const Json& definition);

// The expansion tool's definition, listed last.
Json expansion_tool_definition(const RivetServer& server);

}  // namespace tessel::rivet
