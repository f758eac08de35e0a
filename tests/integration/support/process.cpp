/*
 * Starts the binary under test, or another program, as a child process with a set environment,
 * working directory and resource limits, and collects its stdout and stderr through two pipes.
 * spawn does the fork and exec and returns the pid and the read ends. read_ready is the
 * poll-and-read step that both readers share. run drives one child to its end under a deadline,
 * and can kill it early once a text shows up on stdout. RunningBinary keeps the child alive while
 * a background thread fills buffers the test can wait on.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "integration/support/support.hpp"

namespace vellgard::testing {
namespace {

// What spawn hands back: the child's pid and the parent's read ends of its stdout and stderr
// pipes; the caller closes both fds and reaps the pid.
struct Spawned {
  pid_t pid;
  int out_fd;
  int err_fd;
};

Spawned spawn(const RunSpec& spec) {
  // An empty program means the binary under test; argv[0] is also the path execve runs, and execve
  // does no PATH search, so it must be a path, not a bare name.
  const std::string program = spec.program.empty() ? binary_path().string() : spec.program.string();
  std::vector<std::string> argv_store{program};
  argv_store.insert(argv_store.end(), spec.args.begin(), spec.args.end());

  // The child gets only this environment: the spec's pairs first, then the test's own PATH, then
  // HOME (the working directory) and NO_COLOR=1, each of these two only when the spec did not set
  // it.
  bool has_home = false, has_no_color = false;
  std::vector<std::string> env_store;
  for (const auto& [k, v] : spec.env) {
    has_home |= k == "HOME";
    has_no_color |= k == "NO_COLOR";
    env_store.push_back(k + "=" + v);
  }
  if (const char* path = std::getenv("PATH")) env_store.push_back(std::string("PATH=") + path);
  if (!has_home) env_store.push_back("HOME=" + spec.cwd.string());
  if (!has_no_color) env_store.push_back("NO_COLOR=1");

  // argv and envp point into the buffers of argv_store and env_store, which must stay untouched
  // until execve.
  std::vector<char*> argv, envp;
  for (auto& s : argv_store) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps the pipe ends out of the new program; the dup2 copies on fds 1 and 2 lack that
  // flag, so only they survive exec, and a reader sees end of file once every write end is closed.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const std::string cwd = spec.cwd.string();
  // Everything the child needs is computed before fork, because the child may only make
  // async-signal-safe calls; a limit of 0 means no address-space limit.
  const rlim_t address_space_limit = spec.address_space_limit ? *spec.address_space_limit : 0;
  rlimit open_files{};
  // Only the soft open-files limit changes; getrlimit keeps the hard limit as it was.
  if (spec.open_files_soft_limit) {
    if (::getrlimit(RLIMIT_NOFILE, &open_files) != 0) throw std::runtime_error("getrlimit");
    open_files.rlim_cur = *spec.open_files_soft_limit;
  }

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    // A failed chdir or setrlimit exits with 127, like a failed execve, so a test sees exit_code
    // 127 for any of them.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
    if (address_space_limit) {
      const rlimit limit{address_space_limit, address_space_limit};
      if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(127);
    }
    if (spec.open_files_soft_limit && ::setrlimit(RLIMIT_NOFILE, &open_files) != 0) ::_exit(127);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The parent drops its write ends first, or the pipes would never reach end of file.
  return {pid, out_pipe[0], err_pipe[0]};
}

// Waits up to `wait_ms` (-1: for ever) for the child's pipes that are still
// open, then reads once from each that is ready, handing the bytes to
// `append(0 for stdout or 1 for stderr, bytes)`; a pipe at its end is
// marked closed. False when waiting failed for good.
template <class Append>
bool read_ready(const Spawned& child, bool (&open)[2], int wait_ms, Append append) {
  // A closed pipe gets fd -1, which poll skips.
  pollfd fds[2] = {{open[0] ? child.out_fd : -1, POLLIN, 0}, {open[1] ? child.err_fd : -1, POLLIN, 0}};
  // An interrupted poll counts as a round with nothing read; any other poll error ends the
  // caller's loop.
  if (::poll(fds, 2, wait_ms) < 0) return errno == EINTR;
  char buf[8192];
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0 || fds[i].revents == 0) continue;
    const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
    // A read error is handled like end of file, and that pipe is not polled again.
    if (n <= 0) {
      open[i] = false;
      continue;
    }
    append(i, std::string_view(buf, static_cast<std::size_t>(n)));
  }
  return true;
}

// until: a stdout text that ends the child early; if it never appears, the result is marked timed
// out even when the child exited by itself.
RunResult run(const RunSpec& spec, std::optional<std::string_view> until) {
  const Spawned child = spawn(spec);
  const pid_t pid = child.pid;

  RunResult result;
  const auto deadline = std::chrono::steady_clock::now() + spec.timeout;
  bool open[2] = {true, true};
  bool killed = false;
  while (open[0] || open[1]) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // After the deadline the child gets SIGKILL once; reading goes on, so the output written so
    // far is kept.
    if (left.count() <= 0 && !killed) {
      result.timed_out = true;
      ::kill(pid, SIGKILL);
      killed = true;
    }
    // Polls for the time left, at least 1 ms; after a kill it polls in 1 s steps until the pipes
    // close.
    const int wait_ms = killed ? 1000 : static_cast<int>(std::max<long>(left.count(), 1));
    if (!read_ready(child, open, wait_ms, [&](int i, std::string_view bytes) {
          (i == 0 ? result.out : result.err).append(bytes);
        })) {
      break;
    }
    // All stdout gathered so far is searched, so a text split across two reads is still found.
    if (until && !killed && result.out.find(*until) != std::string::npos) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
  }
  ::close(child.out_fd);
  ::close(child.err_fd);

  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  if (until && result.out.find(*until) == std::string::npos) result.timed_out = true;
  return result;
}

}  // namespace

RunningBinary::RunningBinary(const RunSpec& spec) {
  const Spawned child = spawn(spec);
  pid_ = child.pid;
  out_fd_ = child.out_fd;
  err_fd_ = child.err_fd;
  reader_ = std::thread([this] { read_loop(); });
}

// SIGKILL makes the pipes end, so the reader thread, which waits with no timeout, leaves its loop
// and can be joined; the fds are closed only after the join.
RunningBinary::~RunningBinary() {
  ::kill(pid_, SIGKILL);
  reader_.join();
  ::close(out_fd_);
  ::close(err_fd_);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

// Waiters are woken after each round, and once more when ended_ is set after both pipes have
// ended.
void RunningBinary::read_loop() {
  bool open[2] = {true, true};
  const Spawned child{pid_, out_fd_, err_fd_};
  while (open[0] || open[1]) {
    if (!read_ready(child, open, -1, [&](int i, std::string_view bytes) {
          std::lock_guard lock(mutex_);
          (i == 0 ? out_ : err_).append(bytes);
        })) {
      break;
    }
    cv_.notify_all();
  }
  std::lock_guard lock(mutex_);
  ended_ = true;
  cv_.notify_all();
}

// True only if text is in stdout; false after the timeout, or when output ended without it.
bool RunningBinary::wait_for_stdout(std::string_view text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return out_.find(text) != std::string::npos || ended_; }) &&
         out_.find(text) != std::string::npos;
}

std::string RunningBinary::out() const {
  std::lock_guard lock(mutex_);
  return out_;
}

std::string RunningBinary::err() const {
  std::lock_guard lock(mutex_);
  return err_;
}

std::filesystem::path binary_path() { return VELLGARD_BINARY; }
std::filesystem::path source_dir() { return VELLGARD_SOURCE_DIR; }

RunResult run_binary(const RunSpec& spec) { return run(spec, std::nullopt); }

RunResult run_binary_until(const RunSpec& spec, std::string_view text) { return run(spec, text); }

PortHolder::PortHolder(Mode mode) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      (mode == Mode::Listening && ::listen(fd_, 1) != 0)) {
    throw std::runtime_error("PortHolder: bind failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

PortHolder::~PortHolder() { ::close(fd_); }

}  // namespace vellgard::testing
