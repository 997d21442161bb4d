#include "mcp-server/boot/run_service.h"

#include <filesystem>
#include <memory>
#include <utility>
#include <variant>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "mcp-server/boot/server_cli.h"
#include "mcp-server/graph_tools/cypher_tool.h"
#include "mcp-server/graph_tools/lifecycle_tools.h"
#include "mcp-server/graph_tools/raw_query_route.h"
#include "mcp-server/graph_tools/served_graph.h"
#include "rivet/server/builtin_tools.h"
#include "rivet/server/line_transport.h"
#include "rivet/server/service_loop.h"

namespace tessel::mcp {

namespace {

// Log lines go to standard error: standard output carries the protocol.
void init_logging() {
  static const bool done = [] {
    auto logger = spdlog::stderr_color_mt("tessel-mcp-server");
    spdlog::set_default_logger(logger);
    const char* level = std::getenv("TESSEL_MCP_LOG");
    spdlog::set_level(level ? spdlog::level::from_str(level) : spdlog::level::warn);
    return true;
  }();
  (void)done;
}

std::vector<std::string> split_scope(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    std::string item = text.substr(start, comma - start);
    while (!item.empty() && item.front() == ' ') item.erase(0, 1);
    while (!item.empty() && item.back() == ' ') item.pop_back();
    if (!item.empty()) out.push_back(std::move(item));
    start = comma + 1;
  }
  return out;
}

struct Boot {
  std::optional<std::string> server_name;
  std::vector<std::string> source_roots;
  std::shared_ptr<ServedGraph> served = std::make_shared<ServedGraph>();
  std::shared_ptr<GraphToolSettings> settings = std::make_shared<GraphToolSettings>();
};

// Opens the graph of single-graph mode. An existing file is loaded; a
// missing one is created empty only when a storage mode was asked for, so a
// mistyped path fails the boot instead of serving an empty graph.
std::optional<std::string> activate_single_graph(const ServerCli& cli, ServedGraph& served) {
  const std::string& path = *cli.graph;
  const bool exists = read_disk_identity(path).exists;
  if (!exists && !cli.storage) {
    return "graph file not found: " + path +
           " (pass --storage memory|mapped|disk to create a fresh graph at that path)";
  }
  auto opened = open_or_create_graph(served, path, exists ? OpenMode::Load : OpenMode::Create);
  if (!opened.ok()) return "failed to open graph " + path + ": " + opened.message();
  return std::nullopt;
}

std::variant<Boot, std::string> prepare_boot(const ServerCli& cli) {
  Boot boot;
  boot.settings->writable = cli.writable;
  boot.settings->parallel = cli.parallel;
  boot.settings->valid_time_default = cli.valid_time_default;
  boot.settings->save_graph_enabled = cli.writable;
  if (cli.write_scope) boot.settings->pinned_write_scope = split_scope(*cli.write_scope);
  if (cli.graph) {
    boot.server_name = "Tessel (single-graph)";
    if (auto err = activate_single_graph(cli, *boot.served)) return *err;
    // The source tools read the directory that holds the graph.
    const std::filesystem::path parent = std::filesystem::path(*cli.graph).parent_path();
    boot.source_roots.push_back(parent.empty() ? "." : parent.string());
  } else if (cli.source_root) {
    boot.server_name = "Tessel (source-root)";
    std::error_code ec;
    const auto root = std::filesystem::canonical(*cli.source_root, ec);
    if (ec || !std::filesystem::is_directory(root)) {
      return "--source-root " + *cli.source_root + " is not an existing directory";
    }
    boot.source_roots.push_back(root.string());
    WriterLock lock(boot.served->mu);
    boot.served->graph.reset();
  } else if (cli.workspace || cli.watch || cli.vault) {
    return std::string("this serving mode is not available in this build; serve a graph file with --graph");
  } else {
    boot.server_name = "Tessel";
  }
  if (cli.name) boot.server_name = *cli.name;
  return boot;
}

// The graph tools join the framework's router.
void register_graph_tools(const rivet::RivetServer& server, const Boot& boot, const ServerCli& cli) {
  server.add_tool(cypher_query_route(boot.served, boot.settings));
  attach_raw_query_route(server, "cypher_query", {"params", "arguments", "params"});
  if (boot.settings->save_graph_enabled) server.add_tool(save_graph_route(boot.served, boot.settings));
  if (boot.settings->writable) {
    server.add_tool(load_graph_route(boot.served));
    server.add_tool(create_graph_route(boot.served));
    server.add_tool(save_graph_as_route(boot.served));
  }
  if (cli.graph) server.add_tool(reload_graph_route(boot.served));
}

}  // namespace

ServerExit run_mcp_server(const std::vector<std::string>& args, int in_fd, int out_fd) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.emplace_back("tessel-mcp-server");
  argv.insert(argv.end(), args.begin(), args.end());
  auto parsed = parse_server_args(argv);
  if (auto* exit = std::get_if<CliExit>(&parsed)) return {exit->status, std::nullopt};
  const ServerCli& cli = std::get<ServerCli>(parsed);
  init_logging();
  if (cli.selftest) return {1, std::string("--selftest is not available in this build")};

  auto booted = prepare_boot(cli);
  if (auto* err = std::get_if<std::string>(&booted)) return {1, *err};
  Boot& boot = std::get<Boot>(booted);

  rivet::RivetServerOptions options;
  options.name = boot.server_name;
  options.source_roots_provider = [roots = boot.source_roots] { return roots; };
  rivet::RivetServer server = rivet::register_builtin_tools(std::move(options));
  register_graph_tools(server, boot, cli);

  rivet::QueryNumberPaths number_paths;
  number_paths["cypher_query"] = {"params", "arguments", "params"};
  rivet::LineTransport transport(in_fd, out_fd, std::move(number_paths));
  if (auto err = rivet::serve_connection(transport, server)) {
    return {1, "failed to start MCP service over stdio: " + *err};
  }
  return {0, std::nullopt};
}

}  // namespace tessel::mcp
