// Start-up of the built binary: what it writes, where, and its exit status.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "common/help_text.hpp"
#include "integration/support/support.hpp"

namespace vellgard::testing {
namespace {

const std::string kHelp(kHelpText);

const std::string kListening = "Starting VELLGARD proxy server on ";

// One console log line without its timestamp and thread id ("LEVEL target:
// message"), or std::nullopt when the line is not in the console format
// "2026-03-07T14:05:09.123456Z  INFO ThreadId(01) target: message".
std::optional<std::string> strip_log_prefix(std::string_view line) {
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd.ddddddZ ";
  if (line.size() < kShape.size()) return std::nullopt;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const char c = line[i];
    if (kShape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(c)) : c != kShape[i]) return std::nullopt;
  }
  line.remove_prefix(kShape.size());
  std::string_view level = line.substr(0, 5);
  if (level != "TRACE" && level != "DEBUG" && level != " INFO" && level != " WARN" && level != "ERROR") {
    return std::nullopt;
  }
  line.remove_prefix(5);
  if (!line.starts_with(" ThreadId(")) return std::nullopt;
  line.remove_prefix(10);
  std::size_t digits = 0;
  while (digits < line.size() && std::isdigit(static_cast<unsigned char>(line[digits]))) ++digits;
  if (digits < 2 || line.substr(digits, 2) != ") ") return std::nullopt;
  line.remove_prefix(digits + 2);
  if (line.find(": ") == std::string_view::npos) return std::nullopt;
  while (level.front() == ' ') level.remove_prefix(1);
  return std::string(level) + " " + std::string(line);
}

std::vector<std::string> log_lines(const std::string& out) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < out.size()) {
    const auto end = out.find('\n', start);
    const std::string_view line =
        std::string_view(out).substr(start, end == std::string::npos ? std::string::npos : end - start);
    lines.push_back(strip_log_prefix(line).value_or("UNPARSED " + std::string(line)));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// The port of the TCP socket that process `pid` listens on, once it
// listens: its socket descriptors matched with the kernel's table of TCP
// sockets. The proxy writes its listening line just before it binds, so
// this waits for the socket to appear.
std::optional<std::uint16_t> listening_port(int pid, std::chrono::milliseconds timeout = 5s) {
  namespace fs = std::filesystem;
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::set<std::string> inodes;
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator(proc / "fd", ec)) {
      const std::string target = fs::read_symlink(fd.path(), ec).string();
      if (!ec && target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
    }
    for (const char* table : {"net/tcp", "net/tcp6"}) {
      std::ifstream in(proc / table);
      std::string line;
      std::getline(in, line);  // the column names
      while (std::getline(in, line)) {
        // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
        std::istringstream fields(line);
        std::string sl, local, remote, state, queues, timer, retransmits, uid, timeouts, inode;
        fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeouts >> inode;
        if (state != "0A" || !inodes.contains(inode)) continue;  // 0A: LISTEN
        return static_cast<std::uint16_t>(std::stoul(local.substr(local.rfind(':') + 1), nullptr, 16));
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

// The soft and hard "Max open files" of process `pid`, as /proc writes them.
std::optional<std::pair<std::string, std::string>> open_files_limits(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  constexpr std::string_view kName = "Max open files";
  while (std::getline(in, line)) {
    if (!line.starts_with(kName)) continue;
    std::istringstream fields(line.substr(kName.size()));
    std::pair<std::string, std::string> limits;
    if (fields >> limits.first >> limits.second) return limits;
  }
  return std::nullopt;
}

class Startup : public ::testing::Test {
 protected:
  RunSpec spec(std::vector<std::string> args) const {
    RunSpec s;
    s.args = std::move(args);
    s.cwd = dir_.path();
    return s;
  }
  TempDir dir_;
};

TEST_F(Startup, HelpAndVersionGoToStdoutWithStatusZero) {
  for (const char* flag : {"-h", "--help"}) {
    auto r = run_binary(spec({flag}));
    EXPECT_EQ(r.exit_code, 0) << flag;
    EXPECT_EQ(r.out, kHelp) << flag;
    EXPECT_EQ(r.err, "") << flag;
  }
  for (const char* flag : {"-V", "--version"}) {
    auto r = run_binary(spec({flag}));
    EXPECT_EQ(r.exit_code, 0) << flag;
    EXPECT_EQ(r.out, "vellgard 0.1.0\n") << flag;
    EXPECT_EQ(r.err, "") << flag;
  }
}

TEST_F(Startup, InvalidArgumentsExitTwoBeforeAnythingElse) {
  const std::string tail = "\n\nUsage: vellgard [OPTIONS]\n\nFor more information, try '--help'.\n";
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"foo"}, "error: unexpected argument 'foo' found"},
      {{"--foo"}, "error: unexpected argument '--foo' found"},
      {{"-c"}, "error: a value is required for '--config <CONFIG>' but none was supplied"},
      {{"-c", "a.yaml", "-c", "b.yaml"}, "error: the argument '--config <CONFIG>' cannot be used multiple times"},
  };
  for (const auto& [args, first_line] : cases) {
    SCOPED_TRACE(args.front());
    auto r = run_binary(spec(args));
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, first_line + tail);
  }
}

TEST_F(Startup, ConfigurationFailuresPrintTheErrorDebugFormAndExitOne) {
  dir_.write("dir.yaml/keep", "");
  dir_.write("dup.yaml", "server:\n  bind: 127.0.0.1:1\n  bind: 127.0.0.1:2\n");
  dir_.write("empty-bind.yaml", "server:\n  bind: \"\"\n  upstream-url: x\nllm:\n  endpoint: \"\"\n");
  // Far past the nesting limit: refused at its 129th level, not after the
  // whole text has been scanned.
  dir_.write("deep.yaml", std::string(80'000, '[') + std::string(80'000, ']') + "\n");
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "Error: NotFound(\"Configuration file not found: vellgard.yaml. Create one from config/default.yaml\")\n"},
      {{"-c", "missing.yaml"},
       "Error: NotFound(\"Configuration file not found: missing.yaml. Create one from config/default.yaml\")\n"},
      {{"-c", "dir.yaml"}, "Error: FileRead(Os { code: 21, kind: IsADirectory, message: \"Is a directory\" })\n"},
      {{"-c", "dup.yaml"},
       "Error: Parse(Error(\"server: duplicate entry with key \\\"bind\\\" (first defined at line 2 column 3)\", "
       "line: 3, column: 3))\n"},
      {{"-c", "empty-bind.yaml"}, "Error: Validation(\"server.bind must not be empty\")\n"},
      {{"-c", "deep.yaml"}, "Error: Parse(Error(\"recursion limit exceeded\", line: 1, column: 129))\n"},
      // A device without end is read to the size limit, not until memory
      // runs out.
      {{"-c", "/dev/zero"}, "Error: FileRead(Custom { kind: FileTooLarge, error: \"file is larger than 16 MiB\" })\n"},
  };
  for (const auto& [args, err] : cases) {
    SCOPED_TRACE(args.empty() ? "no arguments" : args.back());
    auto r = run_binary(spec(args));
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, err);
    // Logging is not installed yet: nothing at all on stdout.
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(Startup, BindThatIsNotASocketAddressFailsAfterTheBanner) {
  for (const char* bind : {"localhost:8080", "127.0.0.1", "' 127.0.0.1:8080'"}) {
    SCOPED_TRACE(bind);
    dir_.write("vellgard.yaml", std::string("server:\n  bind: ") + bind + "\n");
    auto r = run_binary(spec({}));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Error: Config(Validation(\"Invalid bind address: invalid socket address syntax\"))\n");
    EXPECT_EQ(log_lines(r.out), (std::vector<std::string>{"INFO vellgard: Starting VELLGARD v0.1.0",
                                                          "INFO vellgard: Configuration loaded from: vellgard.yaml"}));
  }
}

TEST_F(Startup, ThreadsTheSystemRefusesStopTheStartWithAMessage) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers reserve more address space than the limit allows";
#else
  // 80 MB of address space is enough to load the program but not for the
  // stacks of its threads.
  dir_.write("vellgard.yaml", "server:\n  bind: 127.0.0.1:0\n");
  RunSpec s = spec({"-l", "off"});
  s.address_space_limit = 80ull << 20;
  s.timeout = 3s;
  auto r = run_binary(s);
  if (r.timed_out) GTEST_SKIP() << "the threads fitted into the limit on this machine";
  if (r.exit_code == 127) GTEST_SKIP() << "the program could not be loaded within the limit";
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.rfind("Failed building the Runtime: ", 0), 0u) << r.err;
#endif
}

TEST_F(Startup, PortInUseFailsAfterTheListeningLine) {
  PortHolder holder;
  const std::string addr = "127.0.0.1:" + std::to_string(holder.port());
  dir_.write("vellgard.yaml", "server:\n  bind: " + addr + "\n");
  auto r = run_binary(spec({}));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: Io(Os { code: 98, kind: AddrInUse, message: \"Address already in use\" })\n");
  EXPECT_EQ(log_lines(r.out), (std::vector<std::string>{"INFO vellgard: Starting VELLGARD v0.1.0",
                                                        "INFO vellgard: Configuration loaded from: vellgard.yaml",
                                                        "INFO vellgard::server: " + kListening + addr}));
}

TEST_F(Startup, MissingConfigFallsBackToDefaultFileButNamesTheGivenPath) {
  dir_.write("config/default.yaml", "server:\n  bind: 127.0.0.1:0\n");
  auto r = run_binary_until(spec({"-c", "other.yaml"}), kListening);
  ASSERT_FALSE(r.timed_out) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(log_lines(r.out), (std::vector<std::string>{"INFO vellgard: Starting VELLGARD v0.1.0",
                                                        "INFO vellgard: Configuration loaded from: other.yaml",
                                                        "INFO vellgard::server: " + kListening + "127.0.0.1:0"}));
}

TEST_F(Startup, LogLevelOptionOverridesTheConfiguredLevel) {
  PortHolder holder;
  const std::string addr = "127.0.0.1:" + std::to_string(holder.port());
  dir_.write("vellgard.yaml", "server:\n  bind: " + addr + "\nlogging:\n  level: warn\n");
  const std::string in_use = "Error: Io(Os { code: 98, kind: AddrInUse, message: \"Address already in use\" })\n";

  // The configured warn hides the three info lines...
  auto configured = run_binary(spec({}));
  EXPECT_EQ(configured.exit_code, 1);
  EXPECT_EQ(configured.out, "");
  EXPECT_EQ(configured.err, in_use);

  // ...-l debug shows them...
  auto debug = run_binary(spec({"-l", "debug"}));
  EXPECT_EQ(debug.exit_code, 1);
  EXPECT_EQ(log_lines(debug.out), (std::vector<std::string>{"INFO vellgard: Starting VELLGARD v0.1.0",
                                                            "INFO vellgard: Configuration loaded from: vellgard.yaml",
                                                            "INFO vellgard::server: " + kListening + addr}));
  EXPECT_EQ(debug.err, in_use);

  // ...and an empty -l is an empty filter, which lets nothing through even
  // with a configured level that would.
  dir_.write("vellgard.yaml", "server:\n  bind: " + addr + "\nlogging:\n  level: info\n");
  for (auto args : {std::vector<std::string>{"-l", ""}, std::vector<std::string>{"--log-level="}}) {
    auto empty = run_binary(spec(args));
    EXPECT_EQ(empty.exit_code, 1);
    EXPECT_EQ(empty.out, "");
    EXPECT_EQ(empty.err, in_use);
  }
}

TEST_F(Startup, Ipv6LoopbackIsShownBracketed) {
  dir_.write("vellgard.yaml", "server:\n  bind: \"[::1]:0\"\n");
  auto r = run_binary_until(spec({}), kListening);
  ASSERT_FALSE(r.timed_out) << r.out << r.err;
  ASSERT_EQ(log_lines(r.out).size(), 3u);
  EXPECT_EQ(log_lines(r.out)[2], "INFO vellgard::server: " + kListening + "[::1]:0");
}

TEST_F(Startup, RunningBinaryServesBothProtocolsAndLogsNothingPerRequest) {
  dir_.write("vellgard.yaml", "server:\n  bind: 127.0.0.1:0\n");
  RunningBinary proxy(spec({}));
  ASSERT_TRUE(proxy.wait_for_stdout(kListening + "127.0.0.1:0\n")) << proxy.out() << proxy.err();
  const auto port = listening_port(proxy.pid());
  ASSERT_TRUE(port) << "no listening socket in /proc/" << proxy.pid() << "\n" << proxy.err();
  const std::string addr = "127.0.0.1:" + std::to_string(*port);

  for (Proto p : {Proto::Http1, Proto::Http2}) {
    const HttpResult r = http_get(p, "http://" + addr + "/health");
    EXPECT_EQ(r.status, 200) << proto_name(p) << " " << r.error;
    EXPECT_EQ(r.body, "{\"service\":\"vellgard\",\"status\":\"healthy\",\"version\":\"0.1.0\"}");
    EXPECT_EQ(http_get(p, "http://" + addr + "/nowhere").status, 404);
  }
  EXPECT_EQ(log_lines(proxy.out()).size(), 3u) << proxy.out();
  EXPECT_EQ(proxy.err(), "");
}

// The worker threads hold their console lines for the end of each loop
// turn: every request line of clients on several connections at once (so
// on several workers) reaches stdout whole and exactly once, the last one
// with no traffic after it to end its turn.
TEST_F(Startup, RunningBinaryWritesEveryRequestLineOfItsWorkersWhole) {
  FakeUpstream remote;
  dir_.write("vellgard.yaml", "server:\n  bind: 127.0.0.1:0\n  upstream-url: \"" + remote.url() + "/v1\"\n");
  RunningBinary proxy(spec({}));
  ASSERT_TRUE(proxy.wait_for_stdout(kListening + "127.0.0.1:0\n")) << proxy.out() << proxy.err();
  const auto port = listening_port(proxy.pid());
  ASSERT_TRUE(port) << "no listening socket in /proc/" << proxy.pid() << "\n" << proxy.err();
  const std::string url = "http://127.0.0.1:" + std::to_string(*port) + "/v1/chat/completions";

  constexpr int kClients = 4;
  constexpr int kRequests = 25;
  const auto line_of = [](int c, int i) {
    return fmt::format("INFO vellgard::server: Chat completion request: model=c{}-{}, messages=1, stream=false, "
                       "bypass=true",
                       c, i);
  };
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < kRequests; ++i) {
        const std::string body =
            fmt::format(R"({{"model":"c{}-{}","messages":[{{"role":"user","content":"hi"}}]}})", c, i);
        const HttpResult r = http_post_json(c % 2 == 0 ? Proto::Http1 : Proto::Http2, url, body,
                                            {{"x-vellgard-bypass", "true"}});
        if (r.curl_code == 0 && r.status == 200) ++answered;
      }
    });
  }
  for (auto& t : clients) t.join();
  ASSERT_EQ(answered.load(), kClients * kRequests) << proxy.err();
  for (int c = 0; c < kClients; ++c) {
    const std::string last = fmt::format("model=c{}-{}, messages=1, stream=false, bypass=true\n", c, kRequests - 1);
    ASSERT_TRUE(proxy.wait_for_stdout(last)) << proxy.out();
  }
  std::map<std::string, int> seen;
  for (const std::string& line : log_lines(proxy.out())) ++seen[line];
  for (int c = 0; c < kClients; ++c) {
    for (int i = 0; i < kRequests; ++i) EXPECT_EQ(seen[line_of(c, i)], 1) << line_of(c, i);
  }
  // The three start-up lines and one a request: nothing torn or extra.
  EXPECT_EQ(log_lines(proxy.out()).size(), 3u + kClients * kRequests) << proxy.out();
  EXPECT_EQ(proxy.err(), "");
}

TEST_F(Startup, OpenFileSoftLimitIsRaisedToTheHardLimit) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  constexpr rlim_t kLowered = 256;
  if (own.rlim_max <= kLowered) GTEST_SKIP() << "the hard limit is " << own.rlim_max;

  dir_.write("vellgard.yaml", "server:\n  bind: 127.0.0.1:0\n");
  RunSpec s = spec({});
  s.open_files_soft_limit = kLowered;
  RunningBinary proxy(s);
  // The listening line comes after the raise.
  ASSERT_TRUE(proxy.wait_for_stdout(kListening)) << proxy.out() << proxy.err();
  const auto limits = open_files_limits(proxy.pid());
  ASSERT_TRUE(limits) << "no \"Max open files\" in /proc/" << proxy.pid() << "/limits";
  EXPECT_EQ(limits->first, std::to_string(own.rlim_max));
  EXPECT_EQ(limits->second, std::to_string(own.rlim_max));
  EXPECT_EQ(proxy.err(), "");
}


// The lowest descriptor number that process `pid` has free.
int lowest_free_descriptor(int pid) {
  std::set<int> open;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    open.insert(std::stoi(fd.path().filename().string()));
  }
  int free = 0;
  while (open.contains(free)) ++free;
  return free;
}

// Descriptors running out while workers have served nothing yet: the
// connection that takes the last descriptor is served, the accept after it
// fails and is logged, and accepting resumes once descriptors are back. The
// worker count follows the processors the process may run on.
TEST_F(Startup, AcceptsThatRunOutOfDescriptorsAreLoggedAndServingGoesOn) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' checks open descriptors of their own (a pipe to probe
  // memory), which this test leaves none of: they would report the proxy's
  // own objects as invalid. The plain build runs it.
  GTEST_SKIP() << "needs descriptors the sanitizer runtime takes for its checks";
#endif
  cpu_set_t own;
  ASSERT_EQ(::sched_getaffinity(0, sizeof own, &own), 0);
  const std::string health = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string healthy = "\"status\":\"healthy\"";
  const std::string refused = "vellgard::net: accept error: Too many open files (os error 24)";
  dir_.write("vellgard.yaml", "server:\n  bind: 127.0.0.1:0\n");
  for (int workers : {1, 2, 8}) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    if (CPU_COUNT(&own) < workers) {
      ADD_FAILURE() << "only " << CPU_COUNT(&own) << " processors to run on";
      continue;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu = 0, taken = 0; taken < workers; ++cpu) {
      if (CPU_ISSET(cpu, &own)) {
        CPU_SET(cpu, &set);
        ++taken;
      }
    }
    // The child takes the mask of the thread that starts it.
    ASSERT_EQ(::sched_setaffinity(0, sizeof set, &set), 0);
    RunningBinary proxy(spec({}));
    ASSERT_EQ(::sched_setaffinity(0, sizeof own, &own), 0);
    ASSERT_TRUE(proxy.wait_for_stdout(kListening)) << proxy.out() << proxy.err();
    const auto port = listening_port(proxy.pid());
    ASSERT_TRUE(port) << proxy.err();

    // Room for exactly one more descriptor.
    rlimit before{};
    ASSERT_EQ(::prlimit(proxy.pid(), RLIMIT_NOFILE, nullptr, &before), 0);
    rlimit lowered = before;
    lowered.rlim_cur = static_cast<rlim_t>(lowest_free_descriptor(proxy.pid()) + 1);
    ASSERT_EQ(::prlimit(proxy.pid(), RLIMIT_NOFILE, &lowered, nullptr), 0);

    RawClient last(*port);
    ASSERT_TRUE(last.send(health));
    EXPECT_NE(last.read_until(healthy).find(healthy), std::string::npos) << proxy.err();
    RawClient waiting(*port);
    ASSERT_TRUE(waiting.send(health));
    EXPECT_TRUE(proxy.wait_for_stdout(refused)) << proxy.out() << proxy.err();

    ASSERT_EQ(::prlimit(proxy.pid(), RLIMIT_NOFILE, &before, nullptr), 0);
    EXPECT_NE(waiting.read_until(healthy).find(healthy), std::string::npos) << proxy.out() << proxy.err();
    ASSERT_TRUE(last.send(health));
    EXPECT_NE(last.read_until(healthy).find(healthy), std::string::npos);
    EXPECT_EQ(proxy.err(), "");
    for (const auto& line : log_lines(proxy.out())) {
      if (line.starts_with("ERROR")) {
        EXPECT_EQ(line, "ERROR " + refused);
      }
    }
  }
}

}  // namespace
}  // namespace vellgard::testing
