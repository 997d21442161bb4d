/*
 * Runs an HTTP listener on the loopback address over one export directory, and writes and clears
 * the files in it. The manifest value becomes a config, and starting turns that into a bound
 * socket and a server record that is not changed afterwards. The accept loop takes over the socket
 * and gives each connection its own thread, which parses request heads and hands them to
 * handle_csv_request. The writer shares no lock or list with those threads: a request looks its
 * file up on disk each time, so a written file can be fetched without being registered anywhere.
 */
#include "mcp-server/csv_side_server/csv_side_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <list>
#include <system_error>
#include <thread>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "platform/mutex.h"
#include "rivet/server/workspace/workspace.h"

namespace tessel::mcp {

namespace fs = std::filesystem;
using rivet::HttpReply;
using rivet::HttpRequestHead;
using rivet::Json;

namespace {

// Takes the code as an argument, so a caller can save errno before a close that may overwrite it.
std::string errno_text(int err) { return std::error_code(err, std::system_category()).message(); }

// The debug form of a manifest value: its kind, then its content.
std::string debug_form(const Json& v) {
  // Dumping through Json adds quotes and escapes, so the text 80 prints as String("80") and cannot
  // be confused with Number(80).
  if (v.is_string()) return "String(" + Json(v.get<std::string>()).dump() + ")";
  if (v.is_boolean()) return std::string("Bool(") + (v.get<bool>() ? "true" : "false") + ")";
  if (v.is_number()) return "Number(" + v.dump() + ")";
  if (v.is_array()) return "Sequence(" + v.dump() + ")";
  if (v.is_object()) return "Mapping(" + v.dump() + ")";
  return "Null";
}

bool equals_blind(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values other than EOF, hence the casts for bytes above
    // 127.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Whether the request names this listener: "127.0.0.1:<port>" or
// "localhost:<port>". Any other Host (a rebound DNS name) is refused.
bool host_is_loopback_listener(const HttpRequestHead& request, std::uint16_t port) {
  const auto host = request.header("Host");
  if (!host) return false;
  const std::string suffix = ":" + std::to_string(port);
  // A Host without the port fails here, and the <= also refuses an empty name: for port 8080,
  // ":8080" is exactly as long as the suffix.
  if (host->size() <= suffix.size() || host->substr(host->size() - suffix.size()) != suffix) return false;
  const std::string_view name = host->substr(0, host->size() - suffix.size());
  return name == "127.0.0.1" || equals_blind(name, "localhost");
}

// Returns the whole content, or nothing when the file cannot be opened, is not a regular file or
// fails partway through; a partial read is never handed out.
std::optional<std::string> read_regular_file(const fs::path& path) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string out;
  struct stat st {};
  // The type is asked of the open descriptor rather than the path, so the file that was checked is
  // the file that is read.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    char buf[1 << 16];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ::close(fd);
        return std::nullopt;
      }
      if (n == 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
  }
  ::close(fd);
  return std::nullopt;
}

// The kernel may accept only part of the bytes, so the view shrinks by what was taken until
// nothing is left. False means that the peer may have received a truncated answer.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE, which
    // by default ends the whole process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Digits come out lowest first and are put in front: 0x1A yields "a", then "1a". Zero needs its
// own case because the loop would leave the text empty.
std::string hex_of(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string out;
  while (v) {
    out.insert(out.begin(), "0123456789abcdef"[static_cast<unsigned>(v & 0xF)]);
    v >>= 4;
  }
  return out;
}

// 128 bits from the kernel's generator, as 32 lowercase hex digits.
std::string random_hex128() {
  unsigned char bytes[16];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
  std::string out;
  for (unsigned char b : bytes) {
    // Two digits per byte keep leading zeros, so 0x0A becomes "0a" and the length is fixed.
    out += "0123456789abcdef"[b >> 4];
    out += "0123456789abcdef"[b & 0xF];
  }
  return out;
}

// Serves the requests of one connection, one after another, until the peer
// closes it or an error ends it.
void serve_csv_connection(int fd, const CsvHttpServer& server) {
  // Outlives the single request: bytes that arrive after one request stay here as the start of the
  // next.
  std::string received;
  char buf[16 * 1024];
  bool checked_preface = false;
  std::string error;
  for (;;) {
    // The head is parsed again from the start of the buffer after every receive; a result that is
    // neither malformed nor complete falls through to the next recv.
    rivet::HttpHeadParse parsed = rivet::parse_http_request_head(received);
    // Checked once, as soon as enough bytes are there, and ahead of the malformed case, so a
    // recognized HTTP/2 client gets no HTTP/1.1 error answer.
    if (!checked_preface && received.size() >= rivet::kHttp2Preface.size()) {
      checked_preface = true;
      if (std::string_view(received).substr(0, rivet::kHttp2Preface.size()) == rivet::kHttp2Preface) {
        error = "HTTP/2 is not served";
        break;
      }
    }
    if (parsed.kind == rivet::HttpHeadParse::Kind::Malformed) {
      error = parsed.error;
      send_all(fd, rivet::serialize_http_response(cors_response(400, server.cors_origin, "bad request"), false));
      break;
    }
    if (parsed.kind == rivet::HttpHeadParse::Kind::Complete) {
      const HttpRequestHead& request = parsed.request;
      // Bodies are read past and ignored.
      std::size_t need = request.head_length + request.content_length;
      while (received.size() < need) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        received.append(buf, static_cast<std::size_t>(n));
      }
      // Drops exactly one request. With a head of 80 bytes, a body of 20 and 150 received, the
      // last 50 remain and are parsed in the next round without waiting for the socket.
      received.erase(0, need);
      const bool keep = request.keep_alive();
      if (!send_all(fd, rivet::serialize_http_response(handle_csv_request(request, server), keep))) {
        error = "write failed";
        break;
      }
      if (!keep) return;
      continue;
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno_text(errno);
      break;
    }
    if (n == 0) {
      // A close between requests is the normal end of a kept connection; only leftover bytes make
      // it worth a log line.
      if (!received.empty()) error = "connection closed inside a request";
      break;
    }
    received.append(buf, static_cast<std::size_t>(n));
  }
  if (!error.empty()) spdlog::debug("csv_http_server: connection ended (error={})", error);
}

}  // namespace

// Accepts connections until it is destroyed, one thread per connection; on
// destruction the listener and every open connection are shut down and
// their threads joined.
class CsvAcceptLoop {
 public:
  // Takes ownership of listen_fd, which the destructor closes.
  CsvAcceptLoop(int listen_fd, std::shared_ptr<const CsvHttpServer> server)
      : listen_fd_(listen_fd), server_(std::move(server)) {
    // Without the pipe the loop still works: run() then polls with a timeout and notices the stop
    // flag that way.
    if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
    accept_thread_ = std::thread([this] { run(); });
  }
  CsvAcceptLoop(const CsvAcceptLoop&) = delete;
  CsvAcceptLoop& operator=(const CsvAcceptLoop&) = delete;

  // The order matters: the accept thread is joined first, so that no connection can be added after
  // the pass that shuts them all down.
  ~CsvAcceptLoop() {
    // Set before the pipe is written, because run() tests the flag as soon as poll wakes it.
    stopping_.store(true);
    if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
    if (accept_thread_.joinable()) accept_thread_.join();
    std::list<Connection> remaining;
    {
      MutexLock lock(mu_);
      // shutdown makes a blocked recv or send return, which lets the thread finish. The
      // descriptors are still open here, as they are closed only after the join.
      for (Connection& c : connections_) ::shutdown(c.fd, SHUT_RDWR);
      remaining.splice(remaining.end(), connections_);
    }
    for (Connection& c : remaining) {
      if (c.thread.joinable()) c.thread.join();
      ::close(c.fd);
    }
    ::close(listen_fd_);
    for (int fd : wake_) {
      if (fd >= 0) ::close(fd);
    }
  }

 private:
  // One open connection. Whoever takes the entry off the list joins the thread and then closes fd;
  // closing earlier would let the kernel reuse the number while the thread still works with it.
  struct Connection {
    int fd = -1;
    // Shared with the thread, which sets it as its last step, so a join after seeing true hardly
    // waits.
    std::shared_ptr<std::atomic<bool>> done;
    std::thread thread;
  };

  void run() {
    for (;;) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      // With the pipe the wait has no limit; without it, poll returns every 200 ms so that the
      // stop flag is seen.
      const int ready = ::poll(fds, wake_[0] >= 0 ? 2 : 1, wake_[0] >= 0 ? -1 : 200);
      // Tested before the poll result, so a connection that arrives during the stop is not
      // accepted any more.
      if (stopping_.load()) return;
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0 || !(fds[0].revents & POLLIN)) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno != EINTR && errno != EAGAIN) {
          spdlog::warn("csv_http_server: accept failed (error={})", errno_text(errno));
          // With no descriptors left the connection stays queued and poll reports it again at
          // once; the pause keeps the loop from spinning.
          if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        continue;
      }
      // Ended connections are collected when a new one arrives; those left over are handled by the
      // destructor.
      reap_finished();
      auto done = std::make_shared<std::atomic<bool>>(false);
      MutexLock lock(mu_);
      // The thread holds its own reference to the server record and to the flag, and touches
      // nothing of the loop object itself.
      connections_.push_back(Connection{fd, done, std::thread([fd, done, server = server_] {
                                          serve_csv_connection(fd, *server);
                                          done->store(true);
                                        })});
    }
  }

  // Moves ended entries to a local list under the lock, then joins and closes them with the lock
  // released.
  void reap_finished() {
    std::list<Connection> finished;
    {
      MutexLock lock(mu_);
      for (auto it = connections_.begin(); it != connections_.end();) {
        // Taken before the splice, since afterwards the iterator belongs to the other list and
        // would advance through that one.
        auto next = std::next(it);
        if (it->done->load()) finished.splice(finished.end(), connections_, it);
        it = next;
      }
    }
    for (Connection& c : finished) {
      c.thread.join();
      ::close(c.fd);
    }
  }

  int listen_fd_;
  // The read end is polled beside the listener and the destructor writes to the other end; -1
  // means there is no pipe.
  int wake_[2] = {-1, -1};
  std::shared_ptr<const CsvHttpServer> server_;
  std::atomic<bool> stopping_{false};
  Mutex mu_;
  std::list<Connection> connections_ ABSL_GUARDED_BY(mu_);
  std::thread accept_thread_;
};

// Null and false succeed with an empty optional, which is distinct from a failure. A port of the
// wrong type is an error, whereas a dir or cors_origin that is not a string is ignored and keeps
// its default.
MessageOr<std::optional<CsvHttpConfig>> parse_csv_http_server(const Json& value, const std::string& manifest_base_dir) {
  if (value.is_null() || (value.is_boolean() && !value.get<bool>())) return std::optional<CsvHttpConfig>();
  CsvHttpConfig config;
  std::string dir = "temp";
  if (value.is_boolean()) {
    // true: any free port, the default directory, no origin.
  } else if (value.is_object()) {
    if (auto it = value.find("port"); it != value.end()) {
      if (!it->is_number()) {
        return fail_text("csv_http_server.port must be a number (got: " + debug_form(*it) + ")");
      }
      // Fractions such as 80.5 stop at the integer test. Unsigned values are compared as unsigned,
      // so a huge one cannot turn negative first; 70000 and -1 both fail, 0 and 65535 pass.
      if (!it->is_number_integer() ||
          (it->is_number_unsigned() ? it->get<std::uint64_t>() > 65535
                                    : it->get<std::int64_t>() < 0 || it->get<std::int64_t>() > 65535)) {
        return fail_text("csv_http_server.port must fit in u16");
      }
      config.port = static_cast<std::uint16_t>(it->get<std::int64_t>());
    }
    if (auto it = value.find("dir"); it != value.end() && it->is_string()) dir = it->get<std::string>();
    if (auto it = value.find("cors_origin"); it != value.end() && it->is_string()) {
      config.cors_origin = it->get<std::string>();
    }
  } else {
    return fail_text("extensions.csv_http_server must be a mapping or boolean (got: " + debug_form(value) + ")");
  }
  // Joining replaces the base when dir is absolute: "/m" with "out" gives "/m/out", but with
  // "/x/out" it gives "/x/out".
  config.dir = (fs::path(manifest_base_dir) / dir).string();
  return std::optional<CsvHttpConfig>(std::move(config));
}

// Reports every failure as a status instead of an error, so the caller can carry on without the
// listener.
CsvHttpStatus start_csv_http_server(const CsvHttpConfig& config) {
  auto failed = [&](std::string reason) {
    spdlog::warn(
        "csv_http_server disabled: the listener did not start; FORMAT CSV falls back to inline results and the rest "
        "of the server is unaffected (reason={})",
        reason);
    CsvHttpStatus status;
    status.kind = CsvHttpStatus::Kind::Failed;
    status.dir = config.dir;
    status.reason = std::move(reason);
    return status;
  };
  std::error_code ec;
  fs::create_directories(config.dir, ec);
  if (ec) return failed("csv_http_server: failed to create directory " + config.dir + ": " + ec.message());

  const std::string address = "127.0.0.1:" + std::to_string(config.port);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failed("csv_http_server: bind " + address + " failed: " + errno_text(errno));
  // Lets a restarted server bind the same port while old connections are still in TIME_WAIT.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(config.port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    // Saved first, because close may change errno before the message is built.
    const int err = errno;
    ::close(fd);
    return failed("csv_http_server: bind " + address + " failed: " + errno_text(err));
  }
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  // With port 0 the kernel picks the port, and only the socket knows which. The Host check and the
  // URLs both need that real number.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    const int err = errno;
    ::close(fd);
    return failed("csv_http_server: bound listener has no local address: " + errno_text(err));
  }
  auto server = std::make_shared<CsvHttpServer>();
  server->dir = config.dir;
  server->cors_origin = config.cors_origin;
  server->port = ntohs(bound.sin_port);
  spdlog::info("csv_http_server listening (port={}, dir={})", server->port, server->dir);
  CsvHttpStatus status;
  status.kind = CsvHttpStatus::Kind::Running;
  status.server = server;
  // The socket now belongs to the loop. The record must be complete by this point, since
  // connection threads read it without a lock.
  status.loop = std::make_shared<CsvAcceptLoop>(fd, server);
  return status;
}

HttpReply cors_response(int status, const std::optional<std::string>& origin, std::string body) {
  HttpReply r;
  r.status = status;
  r.body = std::move(body);
  if (origin) {
    r.headers.emplace_back("Access-Control-Allow-Origin", *origin);
    r.headers.emplace_back("Access-Control-Allow-Methods", "GET, OPTIONS");
  }
  return r;
}

HttpReply handle_csv_request(const HttpRequestHead& request, const CsvHttpServer& server) {
  const auto& origin = server.cors_origin;
  // Comes before all else, so a request under a foreign Host learns nothing about methods or
  // files, not even through OPTIONS.
  if (!host_is_loopback_listener(request, server.port)) return cors_response(403, origin, "forbidden");
  if (request.method == "OPTIONS") return cors_response(204, origin, "");
  if (request.method != "GET") return cors_response(405, origin, "only GET is supported");
  std::string_view name = request.path();
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  // Only a single path component gets through, so a file in a subdirectory cannot be named.
  // Leading slashes are already gone: "/a.csv" arrives as "a.csv", "/sub/a.csv" is refused.
  if (name.empty() || name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
      name == "..") {
    return cors_response(400, origin, "invalid path");
  }
  std::error_code ec;
  // Resolved for each request, because the directory can vanish while the server runs; that gives
  // 500 rather than 404.
  const fs::path dir = fs::canonical(server.dir, ec);
  if (ec) {
    spdlog::warn("canonicalize failed (error={}, dir={})", ec.message(), server.dir);
    return cors_response(500, origin, "server misconfigured");
  }
  const fs::path candidate = fs::canonical(fs::path(server.dir) / std::string(name), ec);
  if (ec) return cors_response(404, origin, "not found");
  // Both sides have their links resolved, so a link in the export directory that points outside it
  // ends here with 403.
  if (!rivet::path_within(candidate, dir)) return cors_response(403, origin, "forbidden");
  std::optional<std::string> bytes = read_regular_file(candidate);
  if (!bytes) return cors_response(404, origin, "not found");
  HttpReply r;
  r.status = 200;
  // The length test protects the subtraction, which would wrap around for names shorter than four
  // characters.
  const bool csv = name.size() >= 4 && name.substr(name.size() - 4) == ".csv";
  r.headers.emplace_back("Content-Type", csv ? "text/csv; charset=utf-8" : "application/octet-stream");
  if (origin) r.headers.emplace_back("Access-Control-Allow-Origin", *origin);
  r.headers.emplace_back("Cache-Control", "no-store");
  r.body = std::move(*bytes);
  return r;
}

// On success the file is complete on disk before its URL exists; after a failed write or close the
// partial file is removed.
MessageOr<std::string> write_csv_file(const CsvHttpServer& server, const std::string& csv) {
  std::error_code ec;
  // Repeated for each write, so exports recover if the directory was deleted after the start.
  fs::create_directories(server.dir, ec);
  if (ec) return fail_text("csv_http_server: failed to create directory " + server.dir + ": " + ec.message());
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  // A clock set before 1970 gives a negative count, which is replaced by 0.
  const unsigned __int128 n = ns > 0 ? static_cast<unsigned __int128>(ns) : 0;
  // The random part makes the URL unguessable to anything else on the machine.
  const std::string name = "tessel-" + hex_of(n) + "-" + random_hex128() + ".csv";
  const fs::path path = fs::path(server.dir) / name;
  // O_EXCL makes an existing name an error instead of overwriting that file, and mode 0600 leaves
  // access to the owner alone.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail_text("csv_http_server: failed to write " + path.string() + ": " + errno_text(errno));
  std::string_view rest = csv;
  while (!rest.empty()) {
    const ssize_t w = ::write(fd, rest.data(), rest.size());
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // A write that returns 0 sets no errno, so it is reported as a full disk.
      const int err = w < 0 ? errno : ENOSPC;
      ::close(fd);
      ::unlink(path.c_str());
      return fail_text("csv_http_server: failed to write " + path.string() + ": " + errno_text(err));
    }
    rest.remove_prefix(static_cast<std::size_t>(w));
  }
  // Some file systems report a failed write only at close, so this result counts as well.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return fail_text("csv_http_server: failed to write " + path.string() + ": " + errno_text(err));
  }
  return "http://127.0.0.1:" + std::to_string(server.port) + "/" + name;
}

// The fallback repeats the default directory of parse_csv_http_server; the two must change
// together.
std::string temporary_files_dir(const std::optional<CsvHttpConfig>& config, const std::string& manifest_base_dir) {
  if (config) return config->dir;
  return (fs::path(manifest_base_dir) / "temp").string();
}

std::size_t clean_temporary_files(const std::string& dir, const std::string& manifest_base_dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    spdlog::debug("temp_cleanup: directory does not exist; nothing to wipe (dir={})", dir);
    return 0;
  }
  const fs::path canonical_dir = fs::canonical(dir, ec);
  if (ec) return 0;
  const char* home = std::getenv("HOME");
  std::error_code home_ec;
  // equivalent compares the actual directory, not the spelling, so a HOME reached by another path
  // is still recognized.
  const bool is_home = home && *home && fs::equivalent(canonical_dir, fs::path(home), home_ec);
  // weakly_canonical also accepts a base that does not exist, and an empty base stands for the
  // current directory.
  const fs::path base =
      fs::weakly_canonical(manifest_base_dir.empty() ? fs::path(".") : fs::path(manifest_base_dir), ec);
  // The last test asks whether the manifest's directory lies inside the target: for /srv/m, wiping
  // /srv or /srv/m is refused, while /srv/m/temp is allowed.
  if (canonical_dir == canonical_dir.root_path() || is_home || (!ec && rivet::path_within(base, canonical_dir))) {
    spdlog::warn(
        "temp_cleanup: refusing to wipe {}: it is the root, the home directory, or the manifest's directory or one "
        "of its ancestors",
        dir);
    return 0;
  }
  fs::directory_iterator it(canonical_dir, ec);
  if (ec) {
    spdlog::debug("temp_cleanup: read_dir failed (error={}, dir={})", ec.message(), dir);
    return 0;
  }
  std::size_t count = 0;
  for (const fs::directory_entry& entry : it) {
    const std::string name = entry.path().filename().string();
    // Eleven is the length of "tessel-" plus ".csv", so prefix and suffix cannot overlap and the
    // subtraction cannot wrap.
    if (name.rfind("tessel-", 0) != 0 || name.size() < 11 || name.substr(name.size() - 4) != ".csv") continue;
    std::error_code st_ec;
    // is_regular_file follows links, so links need the second test to be left alone.
    if (!entry.is_regular_file(st_ec) || entry.is_symlink(st_ec)) continue;
    std::error_code rm_ec;
    // A file that someone else has already removed yields false without an error, and is neither
    // counted nor logged.
    if (fs::remove(entry.path(), rm_ec)) {
      ++count;
    } else if (rm_ec) {
      spdlog::debug("temp_cleanup: remove failed (path={}, error={})", entry.path().string(), rm_ec.message());
    }
  }
  if (count > 0) spdlog::info("temp_cleanup: wiped entries (count={}, dir={})", count, dir);
  return count;
}

}  // namespace tessel::mcp
