/*
 * Puts a check in front of a registered tool's handler. A request with raw text is refused if a
 * parameter number would be altered or if it was decoded leniently; otherwise the call reaches the
 * inner handler unchanged.
 */
#include "mcp-server/graph_tools/raw_query_route.h"

#include <utility>

#include "datatypes/raw_json_check.h"

namespace tessel::mcp {

void attach_raw_query_route(const rivet::RivetServer& server, const std::string& tool,
                            std::vector<std::string> key_path) {
  server.wrap_tool(tool, [key_path = std::move(key_path)](rivet::ToolHandler inner) -> rivet::ToolHandler {
    return [inner = std::move(inner), key_path](const std::string& name, rivet::Json arguments,
                                                const rivet::RequestContext& ctx) -> rivet::RpcAnswer {
      if (!ctx.raw_text) return inner(name, std::move(arguments), ctx);
      // Comes before the lenient check so that, where a number can be pinpointed, the answer names
      // its path.
      if (auto lossy = find_lossy_json_number(*ctx.raw_text, key_path)) {
        return rivet::RpcAnswer::ok(rivet::text_tool_result(
            "Query parameter " + lossy->path + " " + std::string(typed_json_error_message(lossy->kind)), true));
      }
      if (ctx.lenient) {
        return rivet::RpcAnswer::ok(rivet::text_tool_result("query parameters could not be decoded losslessly", true));
      }
      return inner(name, std::move(arguments), ctx);
    };
  });
}

}  // namespace tessel::mcp
