// A client connection to a server built in a test: requests go straight to
// the dispatch, as the transport would hand them over.
#pragma once

#include <memory>
#include <string>

#include "rivet/server/builtin_tools.h"
#include "rivet/server/rivet_server.h"
#include "rivet/server/service_loop.h"

namespace tessel::rivet {

inline Message test_request(std::string method, Json params = Json()) {
  Message m;
  m.kind = MessageKind::Request;
  m.id = 1;
  m.method = std::move(method);
  m.params = std::move(params);
  return m;
}

struct TestConnection {
  RivetServer server;
  std::shared_ptr<Peer> peer = std::make_shared<Peer>(nullptr);

  explicit TestConnection(RivetServerOptions options = {}) : server(register_builtin_tools(std::move(options))) {}

  RpcAnswer send(const Message& m) const { return server.dispatch_request(m, request_context(m, peer)); }
  RpcAnswer initialize(const std::string& version) const {
    return send(test_request("initialize", {{"protocolVersion", version}, {"capabilities", Json::object()}}));
  }
  RpcAnswer call(const std::string& name, Json args) const {
    return send(test_request("tools/call", {{"name", name}, {"arguments", std::move(args)}}));
  }
};

}  // namespace tessel::rivet
