#include "platform/log/setup.hpp"

#include "platform/log/line.hpp"
#include "platform/log/line_shape.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <stdexcept>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace vellgard::platform::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::size_t count_lines(const std::string& s) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')); }

// Each test runs in a fresh working directory and leaves no logging installed.
class OutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = fs::current_path();
    dir_ = fs::temp_directory_path() / fmt::format("vg-log-{}-{}", ::getpid(), counter_++);
    fs::create_directories(dir_);
    fs::current_path(dir_);
  }
  void TearDown() override {
    testing::reset();
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
  }

  // A clock the test moves by hand.
  Clock manual_clock() {
    return [this] { return system_clock::time_point(microseconds(now_us_.load())); };
  }
  void set_time(system_clock::time_point t) {
    now_us_ = duration_cast<microseconds>(t.time_since_epoch()).count();
  }

  fs::path old_cwd_;
  fs::path dir_;
  std::atomic<long long> now_us_{0};
  static inline int counter_ = 0;
};

const system_clock::time_point kBeforeMidnight = sys_days{year{2026} / 3 / 7} + hours{23} + minutes{59} + seconds{59};

TEST_F(OutputTest, NothingIsEnabledBeforeInstallation) {
  EXPECT_FALSE(enabled(Level::Error, "vellgard"));
  emit(Level::Error, "vellgard", "lost");  // must not crash
}

TEST_F(OutputTest, ConsoleWritesOneLinePerEventWithThreadIds) {
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  Options o;
  o.filter = Filter::parse("info");
  o.colour = false;
  o.output = ConsoleOutput{::fileno(f)};
  ASSERT_TRUE(install(std::move(o)));

  EXPECT_TRUE(enabled(Level::Info, "vellgard"));
  EXPECT_FALSE(enabled(Level::Debug, "vellgard"));
  VG_INFO("vellgard", "Starting VELLGARD v{}", "0.1.0");
  VG_DEBUG("vellgard", "hidden {}", 1);
  std::thread([] { VG_WARN("vellgard::server", "from a worker"); }).join();

  std::fflush(f);
  std::string text(static_cast<std::size_t>(::lseek(::fileno(f), 0, SEEK_END)), '\0');
  ASSERT_EQ(::pread(::fileno(f), text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  std::fclose(f);

  std::istringstream lines(text);
  std::string first, second, rest;
  std::getline(lines, first);
  std::getline(lines, second);
  EXPECT_FALSE(std::getline(lines, rest));
  const auto l1 = test::split_line(first);
  const auto l2 = test::split_line(second);
  ASSERT_TRUE(l1) << first;
  ASSERT_TRUE(l2) << second;
  EXPECT_EQ(l1->level, " INFO");
  EXPECT_EQ(l1->rest, "vellgard: Starting VELLGARD v0.1.0");
  EXPECT_EQ(l2->level, " WARN");
  EXPECT_EQ(l2->rest, "vellgard::server: from a worker");
  EXPECT_GE(l1->thread.size(), 2u);
  EXPECT_GE(l2->thread.size(), 2u);
  EXPECT_NE(l1->thread, l2->thread);
}

TEST_F(OutputTest, ConsoleWithoutReaderLosesTheLineNotTheProcess) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  Options o;
  o.filter = Filter::parse("info");
  o.output = ConsoleOutput{fds[1]};
  ASSERT_TRUE(install(std::move(o)));
  VG_ERROR("vellgard", "nobody reads this");
  VG_ERROR("vellgard", "nor this");
  ::close(fds[1]);
  SUCCEED();
}

TEST_F(OutputTest, SecondInstallFails) {
  Options a;
  a.output = CaptureOutput{};
  ASSERT_TRUE(install(std::move(a)));
  Options b;
  b.filter = Filter::parse("trace");
  b.output = CaptureOutput{};
  const auto second = install(std::move(b));
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().find("failed to set global default subscriber"), std::string::npos);
  // The first installation stays: its empty filter still lets nothing through.
  EXPECT_FALSE(enabled(Level::Error, "vellgard"));
}

TEST_F(OutputTest, DailyFileRollsAtUtcMidnightWithoutThreadIds) {
  set_time(kBeforeMidnight);
  Options o;
  o.filter = Filter::parse("info");
  o.colour = false;
  o.output = FileOutput{"logs/deep/vellgard.log"};  // folders do not exist yet
  o.clock = manual_clock();
  ASSERT_TRUE(install(std::move(o)));

  VG_INFO("vellgard", "before {}", "midnight");
  set_time(kBeforeMidnight + seconds{1});
  VG_INFO("vellgard", "after midnight");
  VG_ERROR("vellgard::server", "still the eighth");
  flush();

  EXPECT_EQ(read_file("logs/deep/vellgard.log.2026-03-07"),
            "2026-03-07T23:59:59.000000Z  INFO vellgard: before midnight\n");
  EXPECT_EQ(read_file("logs/deep/vellgard.log.2026-03-08"),
            "2026-03-08T00:00:00.000000Z  INFO vellgard: after midnight\n"
            "2026-03-08T00:00:00.000000Z ERROR vellgard::server: still the eighth\n");
}

TEST_F(OutputTest, DailyFileAppendsAndAnEmptyNameGivesTheDateAlone) {
  set_time(kBeforeMidnight);
  { std::ofstream("2026-03-07") << "earlier\n"; }
  Options o;
  o.filter = Filter::parse("info");
  o.colour = true;
  o.output = FileOutput{""};
  o.clock = manual_clock();
  ASSERT_TRUE(install(std::move(o)));
  VG_INFO("vellgard", "x");
  flush();
  EXPECT_EQ(read_file("2026-03-07"),
            "earlier\n\x1b[2m2026-03-07T23:59:59.000000Z\x1b[0m \x1b[32m INFO\x1b[0m \x1b[2mvellgard:\x1b[0m x\n");
}

TEST_F(OutputTest, DailyFileThatCannotBeOpenedFails) {
  { std::ofstream("blocker") << "a file, not a folder\n"; }
  fs::create_directory("folder");
  const std::pair<const char*, const char*> cases[] = {
      {"blocker/vellgard.log", "Not a directory"},
      {"folder/", nullptr},  // "folder/.<date>" is fine
  };
  for (const auto& [name, os_text] : cases) {
    SCOPED_TRACE(name);
    Options o;
    o.output = FileOutput{name};
    const auto r = install(std::move(o));
    if (os_text == nullptr) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().find("initializing rolling file appender failed"), std::string::npos) << r.error();
      EXPECT_NE(r.error().find(os_text), std::string::npos) << r.error();
    }
    testing::reset();
  }
}

TEST_F(OutputTest, FullQueueDropsLinesWithoutBlocking) {
  set_time(kBeforeMidnight);
  Options o;
  o.filter = Filter::parse("info");
  o.colour = false;
  o.output = FileOutput{"q"};
  o.clock = manual_clock();
  ASSERT_TRUE(install(std::move(o)));

  testing::pause_file_writer(true);
  constexpr std::size_t kExtra = 25;
  for (std::size_t i = 0; i < kFileQueueCapacity + kExtra; ++i) VG_INFO("vellgard", "line {}", i);
  EXPECT_EQ(dropped_lines(), kExtra);
  testing::pause_file_writer(false);
  flush();

  const std::string text = read_file("q.2026-03-07");
  EXPECT_EQ(count_lines(text), kFileQueueCapacity);
  // The first lines are kept, in order; the late ones are the ones dropped.
  EXPECT_EQ(text.substr(0, text.find('\n') + 1), "2026-03-07T23:59:59.000000Z  INFO vellgard: line 0\n");
  EXPECT_NE(text.find(fmt::format("line {}\n", kFileQueueCapacity - 1)), std::string::npos);
  EXPECT_EQ(text.find(fmt::format("line {}\n", kFileQueueCapacity)), std::string::npos);
}

TEST_F(OutputTest, OrderlyExitWritesWhatIsStillQueued) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Options o;
    o.filter = Filter::parse("info");
    o.output = FileOutput{"exit"};
    if (!install(std::move(o))) ::_exit(3);
    testing::pause_file_writer(true);  // everything is still queued at exit
    for (int i = 0; i < 5000; ++i) VG_INFO("vellgard", "line {}", i);
    testing::pause_file_writer(false);
    std::exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  std::string name;
  for (const auto& e : fs::directory_iterator(".")) name = e.path().filename().string();
  EXPECT_EQ(count_lines(read_file(name)), 5000u);
}

TEST_F(OutputTest, ConcurrentLinesReachTheFileWhole) {
  Options o;
  o.filter = Filter::parse("info");
  o.colour = false;
  o.output = FileOutput{"c"};
  ASSERT_TRUE(install(std::move(o)));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 1000; ++i) VG_INFO("vellgard", "thread={} i={}", t, i);
    });
  }
  for (auto& t : threads) t.join();
  flush();
  std::string name;
  for (const auto& e : fs::directory_iterator(".")) name = e.path().filename().string();
  std::istringstream lines(read_file(name));
  std::set<std::string> seen;
  std::string l;
  while (std::getline(lines, l)) {
    const auto parsed = test::split_line(l);
    ASSERT_TRUE(parsed) << l;
    EXPECT_EQ(parsed->level, " INFO");
    EXPECT_EQ(parsed->thread, "");
    ASSERT_EQ(parsed->rest.rfind("vellgard: thread=", 0), 0u) << l;
    seen.insert(parsed->rest);
  }
  EXPECT_EQ(seen.size(), 4000u);
}

// What a console descriptor (a temporary file) holds so far.
std::string console_text(int fd) {
  std::string text(static_cast<std::size_t>(::lseek(fd, 0, SEEK_END)), '\0');
  if (::pread(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) return "read failed";
  return text;
}

// A console on a temporary file, uncoloured, on the test's clock.
class HeldLinesTest : public OutputTest {
 protected:
  void SetUp() override {
    OutputTest::SetUp();
    file_ = std::tmpfile();
    ASSERT_NE(file_, nullptr);
    set_time(kBeforeMidnight);
    Options o;
    o.filter = Filter::parse("info");
    o.colour = false;
    o.output = ConsoleOutput{::fileno(file_)};
    o.clock = manual_clock();
    ASSERT_TRUE(install(std::move(o)));
  }
  void TearDown() override {
    end_holding();
    OutputTest::TearDown();
    if (file_ != nullptr) std::fclose(file_);
  }
  std::string text() const { return console_text(::fileno(file_)); }

  std::FILE* file_ = nullptr;
};

TEST_F(HeldLinesTest, HeldLinesGoOutTogetherWhenWrittenWithTheBytesOfUnheldOnes) {
  const unsigned me = current_thread_number();
  const auto expected = [me](std::string_view ts, std::string_view level, std::string_view rest) {
    return fmt::format("{} {} ThreadId({:02}) vellgard: {}\n", ts, level, me, rest);
  };
  VG_INFO("vellgard", "unheld {}", 1);
  const std::string unheld = expected("2026-03-07T23:59:59.000000Z", " INFO", "unheld 1");
  ASSERT_EQ(text(), unheld);

  int scheduled = 0;
  hold_lines([&scheduled] { ++scheduled; });
  VG_INFO("vellgard", "held {}", 2);
  set_time(kBeforeMidnight + microseconds{1'000'001});  // the next second, and the next day
  VG_WARN("vellgard", "held {}\nwith a line feed", 3);
  VG_DEBUG("vellgard", "filtered out");
  EXPECT_EQ(text(), unheld);      // nothing written yet
  EXPECT_EQ(scheduled, 1);        // one turn's writing asked for, not one per line
  write_held_lines();
  const std::string turn = unheld + expected("2026-03-07T23:59:59.000000Z", " INFO", "held 2") +
                           expected("2026-03-08T00:00:00.000001Z", " WARN", "held 3\\nwith a line feed");
  EXPECT_EQ(text(), turn);

  // The next turn asks again; the end of holding writes what is held, and
  // lines after it are written at once.
  VG_ERROR("vellgard", "held {}", 4);
  EXPECT_EQ(scheduled, 2);
  EXPECT_EQ(text(), turn);
  end_holding();
  const std::string ended = turn + expected("2026-03-08T00:00:00.000001Z", "ERROR", "held 4");
  EXPECT_EQ(text(), ended);
  VG_INFO("vellgard", "unheld again");
  EXPECT_EQ(text(), ended + expected("2026-03-08T00:00:00.000001Z", " INFO", "unheld again"));
  EXPECT_EQ(scheduled, 2);
}

TEST_F(HeldLinesTest, HeldLinesAreWrittenBeforeTheirTurnEndsWhenTheyMustBe) {
  const std::string big(kHeldLimit / 4, 'x');
  struct Case {
    const char* name;
    std::function<void()> schedule;
    std::function<void()> after;  // what follows the five lines on the holding thread
    std::size_t before_end;       // lines on the console then, before the thread ends
  };
  const Case cases[] = {
      // The fourth quarter of the bound takes the held lines past it; the
      // fifth line goes out when the thread ends.
      {"over the bound, then the end of the thread", [] {}, [] {}, 4},
      {"schedule throws", [] { throw std::runtime_error("no turn"); }, [] {}, 5},
      {"flush", [] {}, [] { flush(); }, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::ftruncate(::fileno(file_), 0), 0);
    ASSERT_EQ(::lseek(::fileno(file_), 0, SEEK_SET), 0);
    std::size_t before_end = 0;
    std::thread([&] {
      hold_lines(c.schedule);
      for (int i = 0; i < 5; ++i) VG_INFO("vellgard", "{} {}", i, big);
      c.after();
      before_end = count_lines(text());
    }).join();
    EXPECT_EQ(before_end, c.before_end);
    // By the end of the thread every line is there, whole and in order.
    std::istringstream lines(text());
    std::string l;
    int i = 0;
    for (; std::getline(lines, l); ++i) {
      const auto parsed = test::split_line(l);
      ASSERT_TRUE(parsed) << l.substr(0, 80);
      EXPECT_EQ(parsed->rest, fmt::format("vellgard: {} {}", i, big));
    }
    EXPECT_EQ(i, 5);
  }
}

TEST_F(HeldLinesTest, ThreadsThatHoldWriteEachOfTheirLinesWholeAndInOrder) {
  constexpr int kThreads = 6;
  constexpr int kLines = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      bool due = false;
      hold_lines([&due] { due = true; });
      for (int i = 0; i < kLines; ++i) {
        VG_INFO("vellgard", "thread={} i={} {}", t, i, std::string(static_cast<std::size_t>(i % 300), 'p'));
        // A turn of a few lines, as an event loop has them.
        if (due && i % 7 == 6) {
          due = false;
          write_held_lines();
        }
      }
      end_holding();
    });
  }
  for (auto& t : threads) t.join();

  std::istringstream lines(text());
  std::vector<int> next(kThreads, 0);
  std::map<std::string, int> thread_of;
  std::string l;
  while (std::getline(lines, l)) {
    const auto parsed = test::split_line(l);
    ASSERT_TRUE(parsed) << l.substr(0, 80);
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(parsed->rest.c_str(), "vellgard: thread=%d i=%d", &t, &i), 2) << l.substr(0, 80);
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(i, next[t]) << "thread " << t;
    next[t] = i + 1;
    EXPECT_EQ(parsed->rest, fmt::format("vellgard: thread={} i={} {}", t, i, std::string(static_cast<std::size_t>(i % 300), 'p')));
    // One thread number per emitting thread.
    auto [it, fresh] = thread_of.emplace(parsed->thread, t);
    EXPECT_EQ(it->second, t);
  }
  EXPECT_EQ(next, std::vector<int>(kThreads, kLines));
}

TEST_F(OutputTest, LinesHeldByTheThreadThatExitsTheProcessAreWritten) {
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Options o;
    o.filter = Filter::parse("info");
    o.colour = false;
    o.output = ConsoleOutput{::fileno(f)};
    if (!install(std::move(o))) ::_exit(3);
    // Held on a thread that exits the process before its turn ends.
    std::thread([] {
      hold_lines([] {});
      VG_INFO("vellgard", "exiting thread");
      std::exit(1);
    }).join();
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const std::string text = console_text(::fileno(f));
  std::fclose(f);
  EXPECT_EQ(count_lines(text), 1u) << text;
  EXPECT_NE(text.find(" vellgard: exiting thread\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace vellgard::platform::log
