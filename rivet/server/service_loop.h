// Serving one client over a line transport: the handshake, then the service
// loop.
//
// The calling thread reads messages; each request and notification runs on
// a worker of a small pool, so a slow request holds up no other. Replies go
// out through the transport's writer mutex in the order they are ready. A
// request has a cancellation flag, fired by the client's
// notifications/cancelled (its reply is then dropped) and at the end of
// serving. At end of input the loop waits up to five seconds for replies
// still in flight, closes the transport, fires every remaining flag and
// joins its workers.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "rivet/server/line_transport.h"
#include "rivet/server/rivet_server.h"

namespace tessel::rivet {

struct ServeOptions {
  std::size_t workers = 0;  // 0: one per processor, at least 4 and at most 16
  std::chrono::milliseconds drain_deadline{5000};
};

// Waits for the session to open (initialize, or a request that carries
// per-request protocol metadata; a ping before it is answered {}), then
// serves until end of input. Returns an error text when the handshake
// fails; none when the client closed its input after a session.
// `on_session` runs once the handshake succeeded, with the peer.
std::optional<std::string> serve_connection(LineTransport& transport, const RivetServer& server,
                                            const ServeOptions& options = {},
                                            const std::function<void(std::shared_ptr<Peer>)>& on_session = {});

// Runs `job` as a detached task of the service loop the calling thread
// works for; the loop's drain waits for it like for a request. False, and
// `job` does not run, when the calling thread is none of a loop's workers.
bool spawn_on_current_loop(std::function<void()> job);

// The context of one request read from `peer`'s connection.
RequestContext request_context(const Message& request, const std::shared_ptr<Peer>& peer);

}  // namespace tessel::rivet
