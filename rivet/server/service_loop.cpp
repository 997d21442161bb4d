/*
 * Serves one client: the calling thread performs the handshake, then reads messages and hands
 * requests and notifications to a worker pool, while responses to the server's own calls go
 * straight to the peer. The queue, the count of outstanding jobs and the in-flight table share one
 * mutex. A request's entry in that table is the right to answer it: the job, a cancellation or the
 * shutdown removes it, and a reply goes out only if the job found its own entry. Draining must
 * precede stopping, since stopping empties the table.
 */
#include "rivet/server/service_loop.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

namespace tessel::rivet {

namespace {

std::string answer_line(const Json& id, const RpcAnswer& answer) {
  return answer.failed() ? encode_error(id, *answer.error) : encode_response(id, answer.result);
}

class ServiceLoop;
// The loop whose worker the calling thread is, if any.
thread_local ServiceLoop* current_loop = nullptr;

// The running part of serving: the worker pool, the in-flight table and the
// drain.
class ServiceLoop {
 public:
  ServiceLoop(LineTransport& transport, const RivetServer& server, std::shared_ptr<Peer> peer,
              const ServeOptions& options)
      : transport_(transport), server_(server), peer_(std::move(peer)), options_(options) {
    // A given worker count is used as it is; only 0 is derived and clamped. 2 processors give 4
    // workers, 8 give 8 and 64 give 16; hardware_concurrency() may report 0, which also gives 4.
    std::size_t n = options.workers;
    if (n == 0) n = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 4, 16);
    workers_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) workers_.emplace_back([this] { work(); });
  }

  ~ServiceLoop() { stop(); }

  // Runs on the reading thread. Responses and errors are delivered here rather than queued, so
  // they get through even when every worker is busy.
  void handle(Message message) {
    switch (message.kind) {
      case MessageKind::Request: start_request(std::move(message)); return;
      case MessageKind::Notification: handle_notification(std::move(message)); return;
      case MessageKind::Response:
        if (!peer_->deliver(message)) spdlog::debug("dropping response for id {} nobody waits for", message.id.dump());
        return;
      case MessageKind::Error:
        if (message.id.is_null()) {
          spdlog::debug("received id-less peer error: {}", message.error.message);
        } else if (!peer_->deliver(message)) {
          spdlog::debug("dropping error for id {} nobody waits for", message.id.dump());
        }
        return;
    }
  }

  // End of input: waits for the replies in flight, then closes the writer.
  void drain() {
    std::unique_lock lock(mu_);
    // The count covers queued and running jobs, so an empty queue alone does not end the wait. The
    // mutex is released before closing so that workers can still finish their bookkeeping.
    const bool done = idle_.wait_for(lock, options_.drain_deadline, [this] { return outstanding_ == 0; });
    if (!done) spdlog::warn("timed out draining in-flight responses");
    lock.unlock();
    transport_.close();
  }

  // The spawning job is itself still counted while it enqueues, so the count cannot touch zero
  // between parent and child and a drain sees both.
  void spawn(std::function<void()> job) { enqueue(std::move(job)); }

  void stop() {
    {
      std::lock_guard lock(mu_);
      // serve_connection stops the loop and the destructor does so again; this check keeps the
      // threads from being joined twice. A worker must not call this, as it would join itself.
      if (stopped_) return;
      stopped_ = true;
      for (auto& [key, flag] : in_flight_) flag->store(true);
      in_flight_.clear();
    }
    work_ready_.notify_all();
    for (auto& w : workers_) w.join();
  }

 private:
  void enqueue(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      ++outstanding_;
      jobs_.push_back(std::move(job));
    }
    work_ready_.notify_one();
  }

  void work() {
    current_loop = this;
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        work_ready_.wait(lock, [this] { return stopped_ || !jobs_.empty(); });
        // An empty queue here means the loop was stopped. Jobs still queued at that point are run
        // first, with their flags already set and their replies dropped.
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // An exception leaving a thread function would end the process, and skipping the decrement
      // below would make every later drain run to its deadline.
      try {
        job();
      } catch (const std::exception& e) {
        spdlog::error("request task failed: {}", e.what());
      } catch (...) {
        spdlog::error("request task failed");
      }
      {
        std::lock_guard lock(mu_);
        --outstanding_;
      }
      idle_.notify_all();
    }
  }

  void start_request(Message request) {
    RequestContext ctx = request_context(request, peer_);
    const std::string key = id_key(request.id);
    {
      std::lock_guard lock(mu_);
      // Registered before the job is queued, so a cancellation read right afterwards finds the
      // entry. Reusing an id still in flight replaces the older request's flag.
      in_flight_[key] = ctx.cancelled;
    }
    auto shared = std::make_shared<Message>(std::move(request));
    enqueue([this, shared, ctx = std::move(ctx), key] {
      RpcAnswer answer;
      try {
        answer = server_.dispatch_request(*shared, ctx);
      } catch (const std::exception& e) {
        answer = RpcAnswer::fail(internal_error(e.what()));
      }
      if (answer.failed()) spdlog::warn("response error for {}: {}", shared->id.dump(), answer.error->message);
      bool still_wanted = false;
      {
        std::lock_guard lock(mu_);
        auto it = in_flight_.find(key);
        // Compares flag identity, not just the id: if a second request 7 arrived while the first
        // ran, the first finds the second's flag here, leaves the entry alone and sends nothing.
        if (it != in_flight_.end() && it->second == ctx.cancelled) {
          in_flight_.erase(it);
          still_wanted = true;
        }
      }
      if (!still_wanted) {
        spdlog::debug("dropping response for cancelled request {}", shared->id.dump());
        return;
      }
      if (!transport_.send(answer_line(shared->id, answer))) spdlog::error("fail to response message");
    });
  }

  void handle_notification(Message notification) {
    // Handled on the reading thread, so a cancellation can overtake a request that is still
    // queued. An id that is unknown or already answered is ignored.
    if (notification.method == "notifications/cancelled") {
      const Json& p = notification.params;
      if (p.is_object() && p.contains("requestId")) {
        const std::string key = id_key(p["requestId"]);
        std::shared_ptr<std::atomic<bool>> flag;
        {
          std::lock_guard lock(mu_);
          auto it = in_flight_.find(key);
          if (it != in_flight_.end()) {
            flag = it->second;
            in_flight_.erase(it);
          }
        }
        if (flag) {
          spdlog::info("cancelled request {} ({})", p["requestId"].dump(), p.value("reason", ""));
          flag->store(true);
        }
      }
      return;
    }
    // This context's flag never enters the in-flight table, so neither a cancellation nor the
    // shutdown sets it.
    RequestContext ctx = request_context(notification, peer_);
    auto shared = std::make_shared<Message>(std::move(notification));
    enqueue([this, shared, ctx = std::move(ctx)] { server_.handle_notification(*shared, ctx); });
  }

  LineTransport& transport_;
  RivetServer server_;
  std::shared_ptr<Peer> peer_;
  ServeOptions options_;

  std::mutex mu_;
  std::condition_variable work_ready_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> jobs_;
  std::size_t outstanding_ = 0;  // queued or running jobs
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> in_flight_;
  bool stopped_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace

bool spawn_on_current_loop(std::function<void()> job) {
  if (!current_loop) return false;
  current_loop->spawn(std::move(job));
  return true;
}

RequestContext request_context(const Message& request, const std::shared_ptr<Peer>& peer) {
  RequestContext ctx;
  ctx.peer = peer;
  ctx.meta = request.meta();
  ctx.cancelled = std::make_shared<std::atomic<bool>>(false);
  ctx.raw_text = request.raw_text;
  ctx.lenient = request.lenient;
  // The session is the client's initialize, under either rules: a request
  // that carries its own protocol metadata reads its version from there,
  // but runs no tool before the client has initialized.
  if (peer) ctx.session = peer->session();
  return ctx;
}

std::optional<std::string> serve_connection(LineTransport& transport, const RivetServer& server,
                                            const ServeOptions& options,
                                            const std::function<void(std::shared_ptr<Peer>)>& on_session) {
  auto peer = std::make_shared<Peer>(&transport);
  std::optional<Message> backlog;
  for (;;) {
    std::optional<Message> message = transport.receive();
    if (!message) return "connection closed before the initialize request";
    if (message->kind != MessageKind::Request) {
      return "expected the initialize request, got another kind of message";
    }
    if (message->method == "ping") {
      if (!transport.send(encode_response(message->id, Json::object()))) {
        return "sending pre-init ping response failed";
      }
      continue;
    }
    if (message->method == "initialize") {
      // Dispatched on the calling thread before any worker exists. A failed answer is still sent
      // to the client before the handshake is given up.
      RpcAnswer answer = server.dispatch_request(*message, request_context(*message, peer));
      if (!transport.send(answer_line(message->id, answer))) return "sending initialize response failed";
      if (answer.failed()) return "initialize failed: " + answer.error->message;
      break;
    }
    // A session without initialize needs the per-request metadata.
    RequestContext ctx = request_context(*message, peer);
    const Json& meta = ctx.meta;
    // Both fields are checked before answering, so one error names all that is wrong: metadata
    // that is no object lists both keys, a numeric version with valid capabilities only the
    // version key.
    std::vector<std::string> missing;
    if (!meta.is_object() || !meta.contains(kProtocolVersionKey) ||
        !meta[std::string(kProtocolVersionKey)].is_string()) {
      missing.emplace_back(kProtocolVersionKey);
    }
    if (!meta.is_object() || !meta.contains(kClientCapabilitiesKey) ||
        !meta[std::string(kClientCapabilitiesKey)].is_object()) {
      missing.emplace_back(kClientCapabilitiesKey);
    }
    if (!missing.empty()) {
      std::string names;
      for (const auto& m : missing) names += (names.empty() ? "" : ", ") + m;
      RpcError error = invalid_params("request _meta is missing or has malformed required fields: " + names);
      transport.send(encode_error(message->id, error));
      return error.message;
    }
    // This request opened the session but has not been dispatched; it becomes the loop's first
    // message once the workers run.
    backlog = std::move(message);
    break;
  }
  // Called before the loop is built, so the callback has returned before a worker handles
  // anything.
  if (on_session) on_session(peer);

  ServiceLoop loop(transport, server, peer, options);
  if (backlog) loop.handle(std::move(*backlog));
  while (std::optional<Message> message = transport.receive()) loop.handle(std::move(*message));
  spdlog::info("input stream terminated");
  loop.drain();
  loop.stop();
  spdlog::info("serve finished");
  return std::nullopt;
}

}  // namespace tessel::rivet
