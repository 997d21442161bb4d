// The CSV side server: a small read-only HTTP/1.1 server on 127.0.0.1 that
// hands complete `FORMAT CSV` results to the agent's side of the machine by
// URL. Switched on by the manifest's `extensions.csv_http_server`; a server
// that cannot start never stops the MCP server (results then come inline).
//
// Only files lying directly in the export directory are served, by bare
// name, to requests whose Host names the loopback listener itself (so a web
// page elsewhere cannot reach it through a rebound name). No cross-origin
// header is sent unless the manifest configures `cors_origin`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "datatypes/message_or.h"
#include "rivet/server/http/http_request.h"
#include "rivet/server/json_rpc.h"

namespace tessel::mcp {

// The parsed `extensions.csv_http_server` key.
struct CsvHttpConfig {
  std::uint16_t port = 0;  // 0: any free port
  std::string dir;         // export directory, already joined onto the manifest's directory
  std::optional<std::string> cors_origin;
};

// The running server's fixed record, shared by the accept loop, every
// connection and the graph tools.
struct CsvHttpServer {
  std::string dir;
  std::optional<std::string> cors_origin;
  std::uint16_t port = 0;  // the port actually bound
};

class CsvAcceptLoop;

// What the graph tools see of the side server; fixed after the boot.
struct CsvHttpStatus {
  enum class Kind { NotConfigured, Failed, Running } kind = Kind::NotConfigured;
  std::string dir;                              // Failed: the configured directory
  std::string reason;                           // Failed: the start failure with its causes
  std::shared_ptr<const CsvHttpServer> server;  // Running
  std::shared_ptr<CsvAcceptLoop> loop;          // Running: stops and joins when the last owner goes
};

// The key's value (null, boolean or mapping) read against the manifest's
// directory: none when it switches the server off.
MessageOr<std::optional<CsvHttpConfig>> parse_csv_http_server(const rivet::Json& value,
                                                              const std::string& manifest_base_dir);

// Creates the directory, binds 127.0.0.1:port and starts the accept loop;
// any failure is logged and returned as `Failed`.
CsvHttpStatus start_csv_http_server(const CsvHttpConfig& config);

// The answer to one request (the accept loop's connections call it).
rivet::HttpReply handle_csv_request(const rivet::HttpRequestHead& request, const CsvHttpServer& server);

// A plain answer: status, body, and the cross-origin headers when an
// origin is configured.
rivet::HttpReply cors_response(int status, const std::optional<std::string>& origin, std::string body);

// Writes one CSV text as a new file of the export directory and returns its
// fetch URL.
MessageOr<std::string> write_csv_file(const CsvHttpServer& server, const std::string& csv);

// The directory whose files `graph_overview`'s clean-up may remove: the
// side server's when configured, else "temp" under the manifest's directory.
std::string temporary_files_dir(const std::optional<CsvHttpConfig>& config, const std::string& manifest_base_dir);

// Removes the side server's own files (regular "tessel-*.csv" files) from
// `dir`; refuses a directory that is "/", the home directory, or the
// manifest's directory or one of its ancestors. Returns the count removed.
std::size_t clean_temporary_files(const std::string& dir, const std::string& manifest_base_dir);

}  // namespace tessel::mcp
