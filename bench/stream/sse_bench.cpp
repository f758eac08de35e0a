// The two ends of bench/stream/run.sh: a paced event-stream service and a
// client that times every event it receives.
//
//   sse_bench upstream PORT EVENTS INTERVAL_MS [THREADS]
//       Answers every POST with a chunked text/event-stream of EVENTS
//       chat-completion chunks INTERVAL_MS apart (the first at once), then
//       "data: [DONE]". Each event carries "t": the CLOCK_MONOTONIC
//       nanoseconds at which it was written. A POST to a path starting
//       with /flood gets events as fast as the connection takes them,
//       until it goes away; GET /stats answers "flood_bytes N" (bytes
//       written to flood streams since start). Keep-alive; THREADS loops
//       share the port (SO_REUSEPORT).
//
//   sse_bench client PORT CONCURRENCY STREAMS EVENTS [SECONDS [THREADS [HEADER...]]]
//       Runs STREAMS streams over CONCURRENCY keep-alive connections (at
//       most SECONDS, default 60; the connections shared out among THREADS
//       loops, default 1) and prints one line of key=value figures:
//       streams, ok, failed, events; first/last: milliseconds from sending
//       the request to the first/last event (median, p90); relay:
//       milliseconds from the service writing an event to its arrival
//       (median, p90, p99). A stream is ok when it brought EVENTS events
//       and [DONE] and its body ended normally.
//
//   sse_bench stall PORT SECONDS PATH
//       Sends one stream request to PATH (one that reaches the service as
//       /flood...), reads the head and then nothing for SECONDS, then
//       closes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// Nanoseconds on CLOCK_MONOTONIC. The service and the client read the same clock, so an event's
// stamp "t" can be subtracted from its arrival time, as both run over loopback on one machine.
std::int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::exit(1);
}

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Turns off Nagle's algorithm, so each small event chunk goes out at once instead of waiting to be
// combined with the next, which would inflate the relay times.
void set_nodelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

sockaddr_in loopback(int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

// Content-Length of a head, 0 when absent.
std::size_t content_length(std::string_view head) {
  // Checks each line that follows a line feed, so the request line itself is never matched. The
  // name compare ignores case, and strtoul skips the leading space, e.g. "Content-Length: 120"
  // gives 120.
  std::size_t at = 0;
  while ((at = head.find('\n', at)) != std::string_view::npos) {
    ++at;
    std::string_view line = head.substr(at, head.find('\r', at) - at);
    if (line.size() > 15 && strncasecmp(line.data(), "content-length:", 15) == 0) {
      return std::strtoul(std::string(line.substr(15)).c_str(), nullptr, 10);
    }
  }
  return 0;
}

// ---- the service

std::string chunk(std::string_view payload) {
  // Frames the payload as one HTTP/1.1 chunk: a hex size line, the payload, then CRLF; a 300-byte
  // payload starts with "12c\r\n".
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", payload.size());
  std::string out(size);
  out.append(payload).append("\r\n");
  return out;
}

// Formats one chat-completion chunk stamped with `stamp` and ending in a blank line, the separator
// the client splits events on.
std::string event(int index, std::int64_t stamp) {
  char text[256];
  std::snprintf(text, sizeof text,
                "data: {\"id\":\"chatcmpl-bench\",\"object\":\"chat.completion.chunk\",\"created\":1,"
                "\"model\":\"gpt-x\",\"t\":%lld,\"choices\":[{\"index\":0,\"delta\":{\"content\":\"tok%d \"}}]}\n\n",
                static_cast<long long>(stamp), index);
  return text;
}

// Chunked encoding without Content-Length lets a stream end with a zero chunk while the connection
// stays open for the next request.
constexpr std::string_view kStreamHead =
    "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncache-control: no-cache\r\n"
    "transfer-encoding: chunked\r\n\r\n";

// Shared by every Service thread: the bytes that send accepted on flood connections, reported by
// GET /stats.
std::atomic<std::uint64_t> g_flood_bytes{0};

// One instance per thread, each with its own listening socket on the shared port, its own epoll
// set, timer and connections; SO_REUSEPORT lets the kernel spread new connections among these
// sockets.
class Service {
 public:
  // The LL suffix makes the product 64-bit: an interval of 3000 ms would already overflow an int
  // once turned into nanoseconds.
  Service(int port, int events, int interval_ms) : events_(events), interval_ns_(interval_ms * 1'000'000LL) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(listen_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in sa = loopback(port);
    if (bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) die("bind");
    if (listen(listen_, 4096) != 0) die("listen");
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    // One timer paces every paced stream of this loop; it is armed for the earliest entry of due_
    // whenever there is one.
    timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    add(listen_, EPOLLIN);
    add(timer_, EPOLLIN);
  }

  void run() {
    epoll_event ready[256];
    for (;;) {
      int n = epoll_wait(epoll_, ready, 256, -1);
      if (n < 0 && errno != EINTR) die("epoll_wait");
      for (int i = 0; i < n; ++i) {
        int fd = ready[i].data.fd;
        if (fd == listen_) {
          accept_all();
        } else if (fd == timer_) {
          std::uint64_t expirations;
          (void)!read(timer_, &expirations, sizeof expirations);
          send_due();
        } else {
          if (ready[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) on_input(fd);
          // on_input may have dropped the connection, so it must still be in conns_ before its
          // pending output is written.
          if (conns_.count(fd) && (ready[i].events & EPOLLOUT)) on_writable(fd);
        }
      }
    }
  }

 private:
  // streaming stays true from a stream's head until its last event is queued, and meanwhile
  // further requests only pile up in `in`. start is the base of the pacing schedule, and
  // generation rises with each stream, so due entries of an earlier stream of this Conn stop
  // matching.
  struct Conn {
    std::string in;
    std::string pending;  // bytes the socket did not take yet
    bool streaming = false;
    bool flood = false;
    int next = 0;
    std::int64_t start = 0;
    std::uint64_t generation = 0;
  };
  struct Due {
    std::int64_t at;
    int fd;
    std::uint64_t generation;
    // Used through std::greater in due_, which makes the queue a min-heap with the earliest time
    // on top.
    bool operator>(const Due& o) const { return at > o.at; }
  };

  void add(int fd, std::uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
  }
  void modify(int fd, std::uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &ev);
  }

  // Accepts until accept4 fails, normally with EAGAIN once the backlog is empty, so one readiness
  // report can take in several connections.
  void accept_all() {
    for (;;) {
      int fd = accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      set_nodelay(fd);
      conns_[fd] = Conn{};
      add(fd, EPOLLIN);
    }
  }

  void drop(int fd) {
    conns_.erase(fd);
    close(fd);
  }

  // Reads everything available and drops the connection on end of input or a real error. Then,
  // while no stream runs, it handles each complete request: a GET is answered at once, and any
  // other request starts a stream.
  void on_input(int fd) {
    Conn& c = conns_[fd];
    char buf[16384];
    for (;;) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        c.in.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        drop(fd);
        return;
      }
      break;
    }
    while (!c.streaming) {
      std::size_t end = c.in.find("\r\n\r\n");
      if (end == std::string::npos) return;
      std::string_view head(c.in.data(), end + 2);
      std::size_t length = content_length(head);
      if (c.in.size() < end + 4 + length) return;
      const bool get = head.starts_with("GET ");
      const bool stats = head.starts_with("GET /stats");
      const bool flood = head.starts_with("POST /flood");
      c.in.erase(0, end + 4 + length);
      if (stats || get) {
        // GET /stats also matches "GET ", so the stats test picks the body; every other GET gets
        // "ok".
        std::string body = stats ? "flood_bytes " + std::to_string(g_flood_bytes.load()) + "\n" : "ok\n";
        std::string reply = "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ncontent-length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
        if (!write_out(fd, c, reply)) return;
        continue;
      }
      c.streaming = true;
      c.flood = flood;
      c.next = 0;
      c.start = now_ns();
      ++c.generation;
      if (!write_out(fd, c, kStreamHead)) return;
      if (flood) {
        fill_flood(fd);
      } else {
        // The first event is due at the stream's start, that is at once.
        schedule(fd, c, c.start);
      }
    }
  }

  // Writes what the socket takes, keeps the rest; false when the
  // connection was dropped.
  bool write_out(int fd, Conn& c, std::string_view data) {
    // Output that is already waiting goes first: new data is appended behind it so the bytes keep
    // their order, and on_writable sends both.
    if (!c.pending.empty()) {
      c.pending.append(data);
      return true;
    }
    while (!data.empty()) {
      ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        c.pending.assign(data);
        modify(fd, EPOLLIN | EPOLLOUT);
        return true;
      }
      // After drop the Conn is erased, so a caller holding a reference must stop using it when
      // this returns false.
      drop(fd);
      return false;
    }
    return true;
  }

  // Flushes pending output when the socket takes more and counts flood bytes as they go. Once the
  // buffer is empty it stops watching EPOLLOUT, which level-triggered epoll would otherwise report
  // without end, and it refills a flood connection.
  void on_writable(int fd) {
    Conn& c = conns_[fd];
    while (!c.pending.empty()) {
      ssize_t n = send(fd, c.pending.data(), c.pending.size(), MSG_NOSIGNAL);
      if (n > 0) {
        if (c.flood) g_flood_bytes += static_cast<std::uint64_t>(n);
        c.pending.erase(0, static_cast<std::size_t>(n));
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      drop(fd);
      return;
    }
    modify(fd, EPOLLIN);
    if (c.flood) fill_flood(fd);
  }

  // A flood stream: events until the socket stops taking them.
  void fill_flood(int fd) {
    Conn& c = conns_[fd];
    // Builds one block of at least 64 KiB of whole chunks; the loop below sends this same block
    // again after each complete send.
    std::string block;
    while (block.size() < 64 * 1024) block += chunk(event(c.next++, now_ns()));
    for (;;) {
      ssize_t n = send(fd, block.data(), block.size(), MSG_NOSIGNAL);
      if (n > 0) {
        g_flood_bytes += static_cast<std::uint64_t>(n);
        if (static_cast<std::size_t>(n) < block.size()) {
          // Only the unsent tail, from offset n on, is kept as pending, so the bytes already
          // counted are not sent twice.
          c.pending.assign(block, static_cast<std::size_t>(n));
          modify(fd, EPOLLIN | EPOLLOUT);
          return;
        }
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        c.pending = block;
        modify(fd, EPOLLIN | EPOLLOUT);
        return;
      }
      drop(fd);
      return;
    }
  }

  void schedule(int fd, Conn& c, std::int64_t at) {
    due_.push(Due{at, fd, c.generation});
    arm();
  }

  // Sets the timer to the earliest due time as an absolute CLOCK_MONOTONIC value; the floor of 1
  // ns matters because a zero it_value would disarm the timer instead.
  void arm() {
    if (due_.empty()) return;
    itimerspec spec{};
    std::int64_t at = std::max<std::int64_t>(due_.top().at, 1);
    spec.it_value.tv_sec = at / 1'000'000'000;
    spec.it_value.tv_nsec = at % 1'000'000'000;
    timerfd_settime(timer_, TFD_TIMER_ABSTIME, &spec, nullptr);
  }

  // Sends every event whose time has come and skips entries for dropped connections, older
  // generations or finished streams. The next event is due at start + (index + 1) × interval
  // rather than now + interval, so lateness does not pile up: with 3 events 100 ms apart they go
  // at 0, 100 and 200 ms.
  void send_due() {
    const std::int64_t now = now_ns();
    while (!due_.empty() && due_.top().at <= now) {
      Due d = due_.top();
      due_.pop();
      auto it = conns_.find(d.fd);
      if (it == conns_.end() || it->second.generation != d.generation || !it->second.streaming) continue;
      Conn& c = it->second;
      const int index = c.next++;
      std::string out = chunk(event(index, now_ns()));
      const bool last = index + 1 >= events_;
      if (last) {
        out += chunk("data: [DONE]\n\n");
        out += "0\r\n\r\n";
        // The last event also carries [DONE] and the zero chunk; clearing streaming lets the next
        // request on this keep-alive connection be parsed.
        c.streaming = false;
      }
      // A false return means the connection is gone and c refers to an erased entry.
      if (!write_out(d.fd, c, out)) continue;
      if (!last) schedule(d.fd, c, c.start + (index + 1) * interval_ns_);
    }
    arm();
  }

  int events_;
  std::int64_t interval_ns_;
  int listen_ = -1;
  int epoll_ = -1;
  int timer_ = -1;
  std::map<int, Conn> conns_;
  std::priority_queue<Due, std::vector<Due>, std::greater<Due>> due_;
};

int run_upstream(int argc, char** argv) {
  if (argc < 5) return 2;
  const int port = std::atoi(argv[2]), events = std::atoi(argv[3]), interval = std::atoi(argv[4]);
  const int threads = argc > 5 ? std::atoi(argv[5]) : 1;
  // A timer slack of 1 ns asks the kernel to fire the pacing timer as close to its time as it can;
  // it is set again inside each thread.
  prctl(PR_SET_TIMERSLACK, 1UL);
  std::vector<std::thread> loops;
  for (int i = 0; i < threads; ++i) {
    loops.emplace_back([=] {
      prctl(PR_SET_TIMERSLACK, 1UL);
      Service(port, events, interval).run();
    });
  }
  for (auto& t : loops) t.join();
  return 0;
}

// ---- the client

struct Figures {
  // first and last hold one value in milliseconds per successful stream; relay holds one per
  // stamped event of the successful streams.
  std::vector<double> first, last, relay;
  long streams = 0, ok = 0, failed = 0, events = 0;
};

class Client {
 public:
  // Builds the request once, with any extra header lines put before Content-Length, then opens up
  // to concurrency connections, but no more than there are streams.
  Client(int port, int concurrency, long streams, int events, std::int64_t deadline, std::vector<std::string> headers)
      : port_(port), events_(events), deadline_(deadline), left_(streams) {
    std::string body =
        R"({"model":"gpt-x","stream":true,"messages":[{"role":"user","content":"Tell me about the history of the printing press in a few short sentences."}]})";
    request_ = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
    for (const auto& h : headers) request_ += h + "\r\n";
    request_ += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    for (int i = 0; i < concurrency && left_ > 0; ++i) open_and_start();
  }

  // Waits at most one second or the time left plus 1 ms, e.g. 2.5 s left gives 1000 ms; all
  // readiness from one wait shares the arrival stamp taken after it. Connections still open at the
  // deadline count as failed streams.
  Figures run() {
    epoll_event ready[256];
    while (!conns_.empty()) {
      const std::int64_t now = now_ns();
      if (now >= deadline_) break;
      int wait_ms = static_cast<int>(std::min<std::int64_t>((deadline_ - now) / 1'000'000 + 1, 1000));
      int n = epoll_wait(epoll_, ready, 256, wait_ms);
      const std::int64_t at = now_ns();
      for (int i = 0; i < n; ++i) on_input(ready[i].data.fd, at);
    }
    figures_.failed += static_cast<long>(conns_.size());  // cut by the deadline
    figures_.streams += static_cast<long>(conns_.size());
    return std::move(figures_);
  }

 private:
  // The stages of reading a chunked response: the head, a size line, chunk data, the CRLF after
  // the data, and the final CRLF after the zero-size chunk.
  enum class Phase { Head, Size, Data, DataEnd, Trailer };
  struct Conn {
    std::string in;
    Phase phase = Phase::Head;
    std::size_t chunk_left = 0;
    std::string text;  // event-stream text not yet split into events
    std::int64_t sent = 0, first = 0, last = 0;
    int events = 0;
    bool done = false;
    std::vector<double> relay;
  };

  // The connect blocks, since the socket becomes non-blocking only afterwards; a refused
  // connection counts as one failed stream and uses up one of the streams left.
  void open_and_start() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = loopback(port_);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      close(fd);
      ++figures_.failed;
      ++figures_.streams;
      --left_;
      return;
    }
    set_nodelay(fd);
    set_nonblocking(fd);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
    conns_[fd] = Conn{};
    start(fd);
  }

  // Resets the Conn and sends the request, possibly on a connection that already served earlier
  // streams; the send stamp is taken before the request goes out.
  void start(int fd) {
    --left_;
    Conn& c = conns_[fd];
    c = Conn{};
    c.sent = now_ns();
    std::string_view data = request_;
    while (!data.empty()) {
      ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) break;  // a dead connection shows as end of input
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // A successful stream records its times and keeps the connection for the next stream while
  // streams and time remain; a failed one closes the connection and opens a new one in its place.
  // Events are counted in both cases.
  void finish(int fd, bool ok) {
    Conn& c = conns_[fd];
    ++figures_.streams;
    if (ok) {
      ++figures_.ok;
      figures_.first.push_back((c.first - c.sent) / 1e6);
      figures_.last.push_back((c.last - c.sent) / 1e6);
      figures_.relay.insert(figures_.relay.end(), c.relay.begin(), c.relay.end());
    } else {
      ++figures_.failed;
    }
    figures_.events += c.events;
    if (!ok) {
      epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
      close(fd);
      conns_.erase(fd);
      if (left_ > 0 && now_ns() < deadline_) open_and_start();
      return;
    }
    if (left_ > 0 && now_ns() < deadline_) {
      start(fd);
    } else {
      epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
      close(fd);
      conns_.erase(fd);
    }
  }

  void on_input(int fd, std::int64_t at) {
    auto it = conns_.find(fd);
    if (it == conns_.end()) return;
    char buf[65536];
    for (;;) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        it->second.in.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      // On end of input or an error, whatever arrived is parsed first; a stream still open on the
      // closed connection then fails.
      parse(fd, at);
      if (conns_.count(fd)) finish(fd, false);
      return;
    }
    parse(fd, at);
  }

  void parse(int fd, std::int64_t at) {
    Conn& c = conns_[fd];
    for (;;) {
      if (c.phase == Phase::Head) {
        std::size_t end = c.in.find("\r\n\r\n");
        if (end == std::string::npos) return;
        // Any status but 200 fails the stream; finish may erase the Conn, so c is not touched
        // after it.
        if (!c.in.starts_with("HTTP/1.1 200")) {
          c.in.clear();
          finish(fd, false);
          return;
        }
        c.in.erase(0, end + 4);
        c.phase = Phase::Size;
      } else if (c.phase == Phase::Size) {
        std::size_t eol = c.in.find("\r\n");
        if (eol == std::string::npos) return;
        // The size line is hex, e.g. "12c" gives 300; a size of 0 marks the last chunk.
        c.chunk_left = std::strtoul(c.in.substr(0, eol).c_str(), nullptr, 16);
        c.in.erase(0, eol + 2);
        c.phase = c.chunk_left == 0 ? Phase::Trailer : Phase::Data;
      } else if (c.phase == Phase::Data) {
        if (c.in.empty()) return;
        std::size_t take = std::min(c.chunk_left, c.in.size());
        c.text.append(c.in, 0, take);
        c.in.erase(0, take);
        c.chunk_left -= take;
        // Events are split as data arrives, so an event that spans two chunks waits in text until
        // its blank line comes.
        split_events(c, at);
        if (c.chunk_left == 0) c.phase = Phase::DataEnd;
      } else if (c.phase == Phase::DataEnd) {
        if (c.in.size() < 2) return;
        c.in.erase(0, 2);
        c.phase = Phase::Size;
      } else {
        if (c.in.size() < 2) return;
        c.in.erase(0, 2);
        // A stream is ok only when it brought the [DONE] marker and exactly the expected number of
        // events.
        const bool ok = c.done && c.events == events_;
        finish(fd, ok);
        return;
      }
    }
  }

  // Each event ends at a blank line. Data events set the first and last arrival stamps, and relay
  // is the arrival minus the service's "t" stamp in milliseconds: a stamp of 1,000,000,000 ns that
  // arrives at 1,002,500,000 ns gives 2.5.
  void split_events(Conn& c, std::int64_t at) {
    std::size_t end;
    while ((end = c.text.find("\n\n")) != std::string::npos) {
      std::string_view ev(c.text.data(), end);
      if (ev.starts_with("data: [DONE]")) {
        c.done = true;
      } else if (ev.starts_with("data: ")) {
        if (c.events == 0) c.first = at;
        c.last = at;
        ++c.events;
        std::size_t t = ev.find("\"t\":");
        if (t != std::string_view::npos) {
          const long long stamp = std::strtoll(ev.data() + t + 4, nullptr, 10);
          c.relay.push_back((at - stamp) / 1e6);
        }
      }
      c.text.erase(0, end + 2);
    }
  }

  int port_;
  int events_;
  std::int64_t deadline_;
  long left_;
  std::string request_;
  int epoll_ = -1;
  std::map<int, Conn> conns_;
  Figures figures_;
};

double quantile(std::vector<double>& v, double q) {
  if (v.empty()) return -1;
  std::size_t k = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k];
}

int run_client(int argc, char** argv) {
  if (argc < 6) return 2;
  const int port = std::atoi(argv[2]), concurrency = std::atoi(argv[3]);
  const long streams = std::atol(argv[4]);
  const int events = std::atoi(argv[5]);
  const double seconds = argc > 6 ? std::atof(argv[6]) : 60;
  const int threads = std::max(1, std::min(argc > 7 ? std::atoi(argv[7]) : 1, concurrency));
  std::vector<std::string> headers;
  for (int i = 8; i < argc; ++i) headers.emplace_back(argv[i]);
  const std::int64_t deadline = now_ns() + static_cast<std::int64_t>(seconds * 1e9);
  // Each thread runs its share of the connections and of the streams.
  std::vector<Figures> parts(static_cast<std::size_t>(threads));
  std::vector<std::thread> loops;
  for (int i = 0; i < threads; ++i) {
    // The remainder goes to the first threads: 10 connections on 4 threads give 3, 3, 2 and 2, and
    // streams are divided the same way.
    const int share = concurrency / threads + (i < concurrency % threads ? 1 : 0);
    const long stream_share = streams / threads + (i < streams % threads ? 1 : 0);
    // Each thread writes only its own slot of parts, which is read after the joins; all threads
    // share one absolute deadline.
    loops.emplace_back([&, i, share, stream_share] {
      Client client(port, share, stream_share, events, deadline, headers);
      parts[static_cast<std::size_t>(i)] = client.run();
    });
  }
  for (auto& t : loops) t.join();
  Figures f;
  for (auto& p : parts) {
    f.streams += p.streams;
    f.ok += p.ok;
    f.failed += p.failed;
    f.events += p.events;
    f.first.insert(f.first.end(), p.first.begin(), p.first.end());
    f.last.insert(f.last.end(), p.last.begin(), p.last.end());
    f.relay.insert(f.relay.end(), p.relay.begin(), p.relay.end());
  }
  std::printf("streams=%ld ok=%ld failed=%ld events=%ld first_p50=%.3f first_p90=%.3f last_p50=%.3f last_p90=%.3f "
              "relay_p50=%.3f relay_p90=%.3f relay_p99=%.3f\n",
              f.streams, f.ok, f.failed, f.events, quantile(f.first, 0.5), quantile(f.first, 0.9),
              quantile(f.last, 0.5), quantile(f.last, 0.9), quantile(f.relay, 0.5), quantile(f.relay, 0.9),
              quantile(f.relay, 0.99));
  return 0;
}

int run_stall(int argc, char** argv) {
  if (argc < 5) return 2;
  const int port = std::atoi(argv[2]);
  const double seconds = std::atof(argv[3]);
  const std::string path = argv[4];
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A small receive buffer, so that what the reader holds is not what is
  // measured.
  int small = 16 * 1024;
  // Set before connect so the advertised window stays small and the service soon finds its sends
  // blocked.
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in sa = loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) die("connect");
  const std::string body = R"({"model":"gpt-x","stream":true,"messages":[{"role":"user","content":"flood"}]})";
  const std::string request = "POST " + path +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  (void)!send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  char buf[512];
  (void)!recv(fd, buf, sizeof buf, 0);  // the head (and a little more)
  // Reading nothing for the whole time keeps the receive buffer full, so the service has to hold
  // its output as pending.
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view mode = argc > 1 ? argv[1] : "";
  int rc = 2;
  if (mode == "upstream") rc = run_upstream(argc, argv);
  if (mode == "client") rc = run_client(argc, argv);
  if (mode == "stall") rc = run_stall(argc, argv);
  // An unknown mode, or a mode given too few arguments, returns 2 and prints the usage line.
  if (rc == 2) std::fprintf(stderr, "usage: see the top of sse_bench.cpp\n");
  return rc;
}
