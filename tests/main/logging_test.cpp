/*
 * Exercises install_logging, which takes a filter string and either a file name prefix for a dated
 * log file or nullopt for the console. SetUp makes a fresh directory current for each test, so the
 * file the writer creates is the only entry there. TearDown resets the global logging state,
 * clears NO_COLOR and restores the old directory before deleting the new one. Tests that install
 * more than once reset logging in between, since installing changes process-wide state.
 */
#include "main/logging.hpp"

#include "platform/log/log.hpp"
#include "platform/log/setup.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vellgard {
namespace {

namespace fs = std::filesystem;
namespace log = platform::log;

// Binary mode returns escape bytes and line endings unchanged, which the colour and line-count
// checks rely on.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = fs::current_path();
    // Process id plus a per-process counter keeps directories apart between tests and between test
    // binaries running at once.
    dir_ = fs::temp_directory_path() / fmt::format("vg-logging-{}-{}", ::getpid(), counter_++);
    fs::create_directories(dir_);
    fs::current_path(dir_);
  }
  void TearDown() override {
    // Reset comes first so that no installed writer still refers to the directory being removed.
    log::testing::reset();
    ::unsetenv("NO_COLOR");
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
  }
  // The day file the writer chose; the date is today's, read after writing
  // so that a test running across midnight still finds it.
  std::string only_file() {
    std::string name;
    // The last entry wins; with one file present that is the log file, and an empty directory
    // gives an empty name.
    for (const auto& e : fs::directory_iterator(".")) name = e.path().filename().string();
    return name;
  }

  fs::path old_cwd_;
  fs::path dir_;
  static inline int counter_ = 0;
};

TEST_F(LoggingTest, ColourFollowsNoColor) {
  // Unset and empty NO_COLOR both leave colour on, while any non-empty value turns it off; colour
  // is detected by the presence of an escape byte.
  const std::pair<const char*, bool> cases[] = {{nullptr, true}, {"1", false}, {"", true}};
  for (const auto& [value, coloured] : cases) {
    SCOPED_TRACE(value == nullptr ? "unset" : value);
    if (value == nullptr) {
      ::unsetenv("NO_COLOR");
    } else {
      ::setenv("NO_COLOR", value, 1);
    }
    ASSERT_TRUE(install_logging("info", std::string("app")));
    VG_INFO("vellgard", "Starting VELLGARD v0.1.0");
    log::flush();
    const std::string file = only_file();
    // The configured name is only a prefix: the file found starts with "app." followed by its day
    // part.
    EXPECT_EQ(file.rfind("app.", 0), 0u) << file;
    const std::string text = read_file(file);
    EXPECT_EQ(text.find('\x1b') != std::string::npos, coloured) << text;
    // File lines carry no thread id, unlike the console lines in a test below.
    EXPECT_EQ(text.find("ThreadId"), std::string::npos) << text;
    // Reset and delete per case so that the next install starts clean and only_file sees just its
    // own file.
    log::testing::reset();
    fs::remove(file);
  }
}

TEST_F(LoggingTest, EmptyFilterWritesNothingAndBadFilterMeansInfo) {
  // An empty filter turns every level off, so even an error leaves the file empty.
  ASSERT_TRUE(install_logging("", std::string("empty")));
  VG_ERROR("vellgard", "not even errors");
  log::flush();
  EXPECT_EQ(read_file(only_file()), "");
  log::testing::reset();
  fs::remove(only_file());

  ::setenv("NO_COLOR", "1", 1);
  // A filter that does not parse falls back to info: the debug line is dropped and exactly one
  // line is written.
  ASSERT_TRUE(install_logging("vellgard=verbose", std::string("bad")));
  VG_DEBUG("vellgard", "hidden");
  VG_INFO("vellgard", "shown");
  log::flush();
  const std::string text = read_file(only_file());
  EXPECT_NE(text.find(" INFO vellgard: shown\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("hidden"), std::string::npos) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

TEST_F(LoggingTest, ConsoleGoesToStandardOutputWithTheThreadId) {
  ::setenv("NO_COLOR", "1", 1);
  std::fflush(stdout);
  // Standard output is redirected to a temporary file while installing and logging, then restored,
  // so the console writer's output can be read back. Flushing first keeps earlier buffered output
  // out of the capture.
  const int saved = ::dup(1);
  FILE* capture = std::tmpfile();
  ASSERT_NE(capture, nullptr);
  ::dup2(::fileno(capture), 1);
  // Default warn with debug for the server target: the server's debug line shows and the
  // pipeline's does not.
  const auto installed = install_logging("warn,vellgard::server=debug", std::nullopt);
  VG_DEBUG("vellgard::server", "debug of the server");
  VG_DEBUG("vellgard::pipeline", "hidden");
  VG_WARN("vellgard::pipeline", "warn of the pipeline");
  ::dup2(saved, 1);
  ::close(saved);
  ASSERT_TRUE(installed);

  // The size comes from seeking to the end; pread then reads from offset 0 whatever the current
  // position is.
  std::string text(static_cast<std::size_t>(::lseek(::fileno(capture), 0, SEEK_END)), '\0');
  ASSERT_EQ(::pread(::fileno(capture), text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  std::fclose(capture);
  // Only this (the main) thread logs in this test program, and installing
  // numbers the installing thread first.
  const std::string id = "ThreadId(01)";
  EXPECT_NE(text.find("DEBUG " + id + " vellgard::server: debug of the server\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" WARN " + id + " vellgard::pipeline: warn of the pipeline\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("hidden"), std::string::npos) << text;
}

TEST_F(LoggingTest, FileThatCannotBeOpenedIsReported) {
  { std::ofstream("blocker") << "a file where a folder is needed\n"; }
  const auto r = install_logging("info", std::string("blocker/app"));
  ASSERT_FALSE(r);
  // Checked by substring: a fixed prefix from the appender plus the operating system's message
  // with its error number.
  EXPECT_NE(r.error().find("initializing rolling file appender failed"), std::string::npos) << r.error();
  EXPECT_NE(r.error().find("Not a directory (os error 20)"), std::string::npos) << r.error();
  // Nothing was installed, so a later attempt can still succeed.
  EXPECT_TRUE(install_logging("info", std::string("ok")));
}

}  // namespace
}  // namespace vellgard
