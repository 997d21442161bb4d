// A fake HTTP server for client tests: 127.0.0.1 on a free port, a route
// table of canned responses (a sequence per route; the last one repeats) and
// a log of every request with its headers. One thread per connection, one
// request per connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rivet/github/github_client.h"

namespace tessel::rivet {

// The constructor opens the listener and starts a thread that accepts connections, each handled by
// a worker thread that reads one request, logs it, picks a response and closes. While these
// threads run, mutex_ guards the route table, the counters, the log and additions to the worker
// list. The response is written outside the lock, so a slow client does not hold up the others.
class FakeHttpServer {
 public:
  struct Response {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  struct Request {
    std::string method;
    std::string target;                          // path and query
    std::map<std::string, std::string> headers;  // lower-cased names
    std::string body;
  };

  FakeHttpServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname() below reads the choice back for
    // base() and port().
    addr.sin_port = 0;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, once the socket listens and port_ is set. Clients may connect from here on, as
    // the kernel queues them until accept() runs.
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeHttpServer() {
    // Set before the socket is shut down, so that serve(), when its accept() fails, sees the flag
    // and returns instead of trying again.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    // The accepting thread is joined first: after that nothing adds to workers_, and the loop can
    // walk it without the lock.
    thread_.join();
    for (auto& t : workers_) t.join();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

  // The key is method, space and target with its query, compared exactly, as in "GET /a?page=2".
  // Setting a route again replaces its responses and restarts the sequence. An empty list answers
  // 404, like an unknown route.
  void route(const std::string& method_and_target, std::vector<Response> responses) {
    std::lock_guard lock(mutex_);
    routes_[method_and_target] = std::move(responses);
    served_[method_and_target] = 0;
  }
  std::vector<Request> log() const {
    std::lock_guard lock(mutex_);
    return log_;
  }

 private:
  void serve() {
    while (!stopping_) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      std::lock_guard lock(mutex_);
      workers_.emplace_back([this, fd] { handle(fd); });
    }
  }

  void handle(int fd) {
    std::string data;
    char buf[4096];
    std::size_t header_end = std::string::npos;
    // The header block may arrive in several reads, so data is searched again after each until the
    // blank line shows up. A connection closed before that is not logged.
    while (header_end == std::string::npos) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fd);
        return;
      }
      data.append(buf, static_cast<std::size_t>(n));
      header_end = data.find("\r\n\r\n");
    }
    Request request;
    std::size_t line_end = data.find("\r\n");
    const std::string first = data.substr(0, line_end);
    const std::size_t sp1 = first.find(' ');
    // In "GET /x HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from index
    // 4.
    const std::size_t sp2 = first.find(' ', sp1 + 1);
    request.method = first.substr(0, sp1);
    request.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t pos = line_end + 2;
    // header_end is the CRLF that ends the last header line, so that line is still parsed and the
    // next pos lies beyond the limit.
    while (pos < header_end) {
      const std::size_t end = data.find("\r\n", pos);
      const std::string line = data.substr(pos, end - pos);
      const std::size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        // A header sent twice keeps its last value.
        request.headers[name] = value;
      }
      pos = end + 2;
    }
    std::size_t length = 0;
    if (auto it = request.headers.find("content-length"); it != request.headers.end()) length = std::stoul(it->second);
    // The reads above may have taken in part of the body; the loop fetches what Content-Length
    // says is left.
    request.body = data.substr(header_end + 4);
    while (request.body.size() < length) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      request.body.append(buf, static_cast<std::size_t>(n));
    }
    Response response{404, "{\"message\":\"no route\"}", {}};
    {
      std::lock_guard lock(mutex_);
      // Logged before the response goes out, so a client that has its answer will find the request
      // in log().
      log_.push_back(request);
      const std::string key = request.method + " " + request.target;
      if (auto it = routes_.find(key); it != routes_.end() && !it->second.empty()) {
        std::size_t& n = served_[key];
        // With two responses, successive requests get indexes 0, 1, 1 and so on.
        response = it->second[std::min(n, it->second.size() - 1)];
        ++n;
      }
    }
    std::string out = "HTTP/1.1 " + std::to_string(response.status) +
                      " X\r\nContent-Length: " + std::to_string(response.body.size()) + "\r\nConnection: close\r\n";
    for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
    out += "\r\n" + response.body;
    std::size_t sent = 0;
    while (sent < out.size()) {
      // write() may accept only part of the data, so the loop goes on from what was sent.
      const ssize_t n = ::write(fd, out.data() + sent, out.size() - sent);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::map<std::string, std::vector<Response>> routes_;
  std::map<std::string, std::size_t> served_;
  std::vector<Request> log_;
};

// Points the code-hosting client at a fake API with a token, and records the
// retry pauses instead of sleeping them.
class FakeGithubTest : public testing::Test {
 protected:
  // The pointer is kept, not the text, so the string must live until SetUp() passes it to
  // setenv().
  explicit FakeGithubTest(const char* token = "tok") : token_(token) {}
  // GH_TOKEN is cleared so that a token from the surrounding environment cannot take part in the
  // test.
  void SetUp() override {
    ::setenv("TESSEL_GITHUB_API_URL", api_.base().c_str(), 1);
    ::setenv("GITHUB_TOKEN", token_, 1);
    ::unsetenv("GH_TOKEN");
    github_retry_policy().sleep = [this](std::chrono::milliseconds d) { pauses_.push_back(d.count()); };
  }
  void TearDown() override {
    ::unsetenv("TESSEL_GITHUB_API_URL");
    ::unsetenv("GITHUB_TOKEN");
    ::unsetenv("GH_TOKEN");
    // The policy is shared by the whole process and the hook captures this fixture, so it must be
    // removed before the fixture is destroyed.
    github_retry_policy().sleep = nullptr;
  }
  const char* token_;
  FakeHttpServer api_;
  std::vector<long> pauses_;
};

}  // namespace tessel::rivet
