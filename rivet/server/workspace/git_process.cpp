#include "rivet/server/workspace/git_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "rivet/list_orders/list_orders.h"

extern char** environ;

namespace tessel::rivet {

namespace {

struct PipeFd {
  int fd = -1;
  PipeFd() = default;
  explicit PipeFd(int f) : fd(f) {}
  PipeFd(const PipeFd&) = delete;
  PipeFd& operator=(const PipeFd&) = delete;
  ~PipeFd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};

bool make_pipe(PipeFd& read_end, PipeFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end.fd = fds[0];
  write_end.fd = fds[1];
  return true;
}

}  // namespace

GitRun run_git_at(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                  const std::vector<std::string>& extra_env) {
  GitRun run;
  std::vector<std::string> argv_text;
  argv_text.reserve(args.size() + 1);
  argv_text.emplace_back("git");
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Environment: the process's own, with prompts off (a clone must never wait
  // on a terminal for credentials) and the caller's additions.
  std::vector<std::string> env_text;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::strncmp(*e, "GIT_TERMINAL_PROMPT=", 20) == 0) continue;
    env_text.emplace_back(*e);
  }
  env_text.emplace_back("GIT_TERMINAL_PROMPT=0");
  env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  PipeFd out_r, out_w, err_r, err_w;
  if (!make_pipe(out_r, out_w) || !make_pipe(err_r, err_w)) {
    run.spawn_error = std::error_code(errno, std::generic_category());
    return run;
  }
  SpawnActions fa;
  posix_spawn_file_actions_addopen(&fa.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa.actions, out_w.fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa.actions, err_w.fd, STDERR_FILENO);
  const std::string cwd_text = cwd.native();
  if (!cwd_text.empty()) posix_spawn_file_actions_addchdir_np(&fa.actions, cwd_text.c_str());

  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, "git", &fa.actions, nullptr, argv.data(), envp.data());
  out_w.reset();
  err_w.reset();
  if (rc != 0) {
    run.spawn_error = std::error_code(rc, std::generic_category());
    return run;
  }

  GitOutput output;
  pollfd fds[2] = {{out_r.fd, POLLIN, 0}, {err_r.fd, POLLIN, 0}};
  std::string* sinks[2] = {&output.out, &output.err};
  int open_count = 2;
  char buf[65536];
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  output.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.output = std::move(output);
  return run;
}

std::string lossy_trimmed(std::string_view bytes) { return std::string(trim_unicode_space(lossy_utf8(bytes))); }

std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

}  // namespace tessel::rivet
