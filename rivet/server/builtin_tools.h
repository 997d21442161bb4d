// The framework's built-in tools and the server built around them.
#pragma once

#include <optional>
#include <string>

#include "rivet/server/rivet_server.h"

namespace tessel::rivet {

// Builds the server with its built-in tools, gated by the options.
RivetServer register_builtin_tools(RivetServerOptions options);

// The ping tool's definition and handler.
ToolRoute ping_route(const RivetServer& server);

// `text`, then a blank line and `hint` when there is one.
std::string append_hint(std::string text, const std::optional<std::string>& hint);

// The common epilogue of a built-in tool's text: the product's
// result-postprocess hook's output after a blank line.
std::string finish_tool_text(const RivetServer& server, const std::string& tool, const Json& arguments,
                             std::string text);

// Depth of result-postprocess hooks and skill-resolution passes running on
// this thread; both refuse to re-inject skills inside themselves.
int& result_hook_depth();

// "failed to deserialize parameters: <why>": the -32602 of a route whose
// arguments do not decode.
RpcError undecodable_arguments(const std::string& why);

}  // namespace tessel::rivet
