// A client's roots: a workspace that accepts them adopts the first usable
// one as its active root while the operator has chosen none. The server
// asks for them after the client's initialized notification and again when
// the client says its roots changed; every outcome is a log event.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "datatypes/message_or.h"
#include "rivet/server/rivet_server.h"
#include "rivet/server/workspace/workspace.h"

namespace tessel::rivet {

// The local path a root URI names: "file:" URIs only (any letter case),
// with an empty host or "localhost", percent-escapes decoded; the path must
// be absolute.
MessageOr<std::string> file_uri_to_path(std::string_view uri);

// Whether the client's initialize advertised a roots capability (in any
// form), and whether it advertised roots.listChanged true.
bool client_advertises_roots(const ClientSession* session);
bool client_advertises_roots_list_changed(const ClientSession* session);

// Asks the client for its roots (waiting at most 5 seconds) and adopts the
// first that names a directory the workspace accepts. `trigger` names why,
// in every log message: "initialized" or "roots/list_changed".
void refresh_client_roots(Workspace& workspace, Peer& peer, std::string_view trigger);

// The two client notifications that feed the adoption.
void on_client_initialized(const std::shared_ptr<Workspace>& workspace, const std::shared_ptr<Peer>& peer);
void on_client_roots_changed(const std::shared_ptr<Workspace>& workspace, const std::shared_ptr<Peer>& peer);

}  // namespace tessel::rivet
