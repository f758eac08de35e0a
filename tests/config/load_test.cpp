/*
 * Tests how Config::load chooses a file and how Config::from_file reads and checks one. TempDir
 * gives each test its own folder. Place moves the process working directory and XDG_CONFIG_HOME
 * into such folders for the length of the test and restores both at the end. Both settings are
 * process-wide, so these tests rely on running one at a time. The cases compare error kinds and
 * their debug and display texts exactly.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "config/config.hpp"
#include "config/config_error.hpp"
#include "platform/log/setup.hpp"

namespace fs = std::filesystem;

namespace vellgard::config {
namespace {

// A fresh folder per test; removed with everything in it.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters of the buffer in place and returns that buffer, so the
    // path is taken from the edited pattern.
    std::string pattern = (fs::temp_directory_path() / "vg-config-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    // Owner rights are added back to the folder before removal; the error_code overloads keep the
    // destructor from throwing when either step fails.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path write(const fs::path& rel, const std::string& content) const {
    fs::path p = path_ / rel;
    fs::create_directories(p.parent_path());
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before its path is returned; binary mode keeps the bytes exactly as given.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

 private:
  fs::path path_;
};

// Runs the test in `dir` as the working directory and with the per-user
// folder pointed at `user_home`, restoring both afterwards.
class Place {
 public:
  // The old directory is read in the initializer, before current_path changes it.
  Place(const fs::path& dir, const fs::path& user_home) : old_cwd_(fs::current_path()) {
    if (const char* v = std::getenv("XDG_CONFIG_HOME")) old_xdg_ = v;
    fs::current_path(dir);
    ::setenv("XDG_CONFIG_HOME", user_home.c_str(), 1);
  }
  ~Place() {
    fs::current_path(old_cwd_);
    // A variable that was unset before the test is unset again, rather than being left with an
    // empty value.
    if (old_xdg_) {
      ::setenv("XDG_CONFIG_HOME", old_xdg_->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
  }

 private:
  fs::path old_cwd_;
  std::optional<std::string> old_xdg_;
};

// A success maps to "<loaded>", which no expected error text equals, so an unexpected load still
// fails the comparison and shows in the output.
std::string error_of(const Result<Config, ConfigError>& r) { return r ? "<loaded>" : r.error().debug(); }

// Files are added one at a time so that each load shows which candidate now wins: the given path
// first, then config/default.yaml in the working directory, then vellgard/config.yaml under
// XDG_CONFIG_HOME.
TEST(ConfigLoad, SearchOrderTakesTheFirstEntryThatExists) {
  TempDir work;
  TempDir user;
  Place place(work.path(), user.path());

  // Nothing anywhere: NotFound names the path the caller gave.
  auto none = Config::load("vellgard.yaml");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), ConfigError::Kind::NotFound);
  EXPECT_EQ(none.error().debug(),
            R"(NotFound("Configuration file not found: vellgard.yaml. Create one from config/default.yaml"))");
  EXPECT_EQ(none.error().display(), "Configuration file not found: vellgard.yaml. Create one from config/default.yaml");

  // The per-user file is found while the working directory holds neither vellgard.yaml nor a
  // default file.
  user.write("vellgard/config.yaml", "server:\n  bind: \"user:1\"\n");
  auto from_user = Config::load("vellgard.yaml");
  ASSERT_TRUE(from_user) << error_of(from_user);
  EXPECT_EQ(from_user->server.bind, "user:1");

  work.write("config/default.yaml", "server:\n  bind: \"default:2\"\n");
  // other.yaml does not exist yet, so config/default.yaml is used even though the per-user file
  // also exists.
  auto from_default = Config::load("other.yaml");
  ASSERT_TRUE(from_default) << error_of(from_default);
  EXPECT_EQ(from_default->server.bind, "default:2");

  work.write("other.yaml", "server:\n  bind: \"given:3\"\n");
  auto given = Config::load("other.yaml");
  ASSERT_TRUE(given) << error_of(given);
  EXPECT_EQ(given->server.bind, "given:3");
}

// This test installs its own capturing output with the info filter; the destructor of Reset undoes
// it when the test ends, including after a failed ASSERT returns early.
TEST(ConfigLoad, FallBackFilesAreNamedAtInfo) {
  TempDir work;
  TempDir user;
  Place place(work.path(), user.path());
  namespace log = platform::log;
  log::Options options;
  options.filter = log::Filter::parse("info");
  options.colour = false;
  options.output = log::CaptureOutput{};
  ASSERT_TRUE(log::install(std::move(options)));
  struct Reset {
    ~Reset() { platform::log::testing::reset(); }
  } reset;

  const fs::path user_file = user.write("vellgard/config.yaml", "{}\n");
  ASSERT_TRUE(Config::load("vellgard.yaml"));
  // take_captured drains what has been captured, so each check sees only the lines logged since
  // the previous call. The per-user file is named by its full path, the default file by its
  // relative one.
  EXPECT_NE(log::testing::take_captured().find("vellgard::config: Using user configuration from: " + user_file.string()),
            std::string::npos);

  work.write("config/default.yaml", "{}\n");
  ASSERT_TRUE(Config::load("vellgard.yaml"));
  EXPECT_NE(log::testing::take_captured().find("vellgard::config: Using default configuration from: config/default.yaml"),
            std::string::npos);

  work.write("vellgard.yaml", "{}\n");
  ASSERT_TRUE(Config::load("vellgard.yaml"));
  // Loading the given file logs nothing at info level.
  EXPECT_EQ(log::testing::take_captured(), "");
}

TEST(ConfigLoad, TheFirstCandidateThatExistsIsFinal) {
  TempDir work;
  TempDir user;
  Place place(work.path(), user.path());
  work.write("config/default.yaml", "{}\n");
  user.write("vellgard/config.yaml", "{}\n");

  fs::create_directory(work.path() / "dir.yaml");
  // dir.yaml exists but cannot be read as a file. The read error is returned, and load does not
  // fall through to the default and per-user files, which also exist.
  EXPECT_EQ(error_of(Config::load("dir.yaml")), R"(FileRead(Os { code: 21, kind: IsADirectory, message: "Is a directory" }))");

  work.write("broken.yaml", "server:\n  bind: a\n  bind: b\n");
  auto broken = Config::load("broken.yaml");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), ConfigError::Kind::Parse);
  EXPECT_EQ(broken.error().display(),
            "Failed to parse configuration: server: duplicate entry with key \"bind\" (first defined at line 2 "
            "column 3) at line 3 column 3");

  // A broken default file is not passed over for the per-user file either.
  work.write("config/default.yaml", "- a\n");
  // missing.yaml does not exist, so the default file is the first candidate that does; its parse
  // error is returned and the per-user file is never tried.
  EXPECT_EQ(error_of(Config::load("missing.yaml")),
            R"(Parse(Error("invalid type: sequence, expected struct Config")))");
}

TEST(ConfigLoad, UnreadableFiles) {
  TempDir work;
  // Invalid UTF-8 is refused while the file is read, as FileRead with InvalidData, before any YAML
  // parsing.
  EXPECT_EQ(error_of(Config::from_file(work.write("bad.yaml", "server:\n  bind: \"\xC3\x28\"\n").string())),
            R"(FileRead(Custom { kind: InvalidData, error: "stream did not contain valid UTF-8" }))");
  // Overlong and surrogate encodings are not UTF-8 either.
  EXPECT_NE(error_of(Config::from_file(work.write("overlong.yaml", "a: \xC0\xAF\n").string())).find("InvalidData"),
            std::string::npos);
  EXPECT_NE(error_of(Config::from_file(work.write("surrogate.yaml", "a: \xED\xA0\x80\n").string())).find("InvalidData"),
            std::string::npos);

  fs::path locked = work.write("locked.yaml", "{}\n");
  // With no permissions on the file, the read fails for an ordinary user. The folder keeps its
  // rights, so TempDir can still remove the file.
  fs::permissions(locked, fs::perms::none);
  if (::geteuid() != 0) {  // root reads it all the same
    EXPECT_EQ(error_of(Config::from_file(locked.string())),
              R"(FileRead(Os { code: 13, kind: PermissionDenied, message: "Permission denied" }))");
  }

  // Reading the temporary folder itself gives the same directory error; its display text carries
  // the OS message and code.
  auto failed = Config::from_file(work.path().string());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "Failed to read configuration file: Is a directory (os error 21)");
}

TEST(ConfigLoad, FilesAreReadToSixteenMebibytesAtMost) {
  constexpr std::size_t kLimit = std::size_t{16} << 20;
  const std::string too_large = R"(FileRead(Custom { kind: FileTooLarge, error: "file is larger than 16 MiB" }))";
  TempDir work;
  // A comment filling the limit exactly is still a configuration.
  const std::string full = "#" + std::string(kLimit - 2, 'x') + "\n";
  auto at_limit = Config::from_file(work.write("full.yaml", full).string());
  ASSERT_TRUE(at_limit) << error_of(at_limit);
  EXPECT_EQ(*at_limit, Config::built_in());

  // One more line feed makes 16777217 bytes, one over the limit.
  EXPECT_EQ(error_of(Config::from_file(work.write("over.yaml", full + "\n").string())), too_large);
  // A device that never ends is refused the same way instead of exhausting
  // memory.
  auto zero = Config::load("/dev/zero");
  // /dev/zero exists, so load takes it as the given path rather than searching further.
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().debug(), too_large);
  EXPECT_EQ(zero.error().display(), "Failed to read configuration file: file is larger than 16 MiB");
}

TEST(ConfigLoad, ValidationRulesInOrder) {
  struct Case {
    const char* yaml;
    const char* failure;  // nullptr: loads
  };
  // Several cases test the order of the rules. The second has two empty values and expects only
  // the server.bind message; the last has two bad image values and expects only the max_dimension
  // one. So the rules run in a fixed order and the first failure is reported. The range bounds
  // 0.0, 1.0, 1 and 100 are inclusive, NaN is refused, and a bind of spaces passes.
  const Case cases[] = {
      {"", nullptr},
      {"server:\n  bind: \"\"\nllm:\n  endpoint: \"\"\n", "server.bind must not be empty"},
      {"server:\n  bind: \"   \"\n", nullptr},
      {"llm:\n  endpoint: ''\n", "llm.endpoint must not be empty"},
      {"routing:\n  confidence-threshold: 0.0\n", nullptr},
      {"routing:\n  confidence-threshold: 1.0\n", nullptr},
      {"routing:\n  confidence-threshold: 1.01\n", "routing.confidence_threshold must be between 0.0 and 1.0"},
      {"routing:\n  confidence-threshold: -0.01\n", "routing.confidence_threshold must be between 0.0 and 1.0"},
      {"routing:\n  confidence-threshold: .nan\n", "routing.confidence_threshold must be between 0.0 and 1.0"},
      {"image-pipeline:\n  max-dimension: 0\n", "image_pipeline.max_dimension must be greater than 0"},
      {"image-pipeline:\n  max-dimension: 1\n", nullptr},
      {"image-pipeline:\n  jpeg-quality: 0\n", "image_pipeline.jpeg_quality must be between 1 and 100"},
      {"image-pipeline:\n  jpeg-quality: 101\n", "image_pipeline.jpeg_quality must be between 1 and 100"},
      {"image-pipeline:\n  jpeg-quality: 1\n", nullptr},
      {"image-pipeline:\n  jpeg-quality: 100\n", nullptr},
      {"image-pipeline:\n  max-dimension: 0\n  jpeg-quality: 0\n", "image_pipeline.max_dimension must be greater than 0"},
  };
  TempDir work;
  // Every case rewrites the same c.yaml before reading it.
  for (const auto& c : cases) {
    auto r = Config::from_file(work.write("c.yaml", c.yaml).string());
    if (c.failure == nullptr) {
      // EXPECT keeps the loop going through the later cases; ASSERT_FALSE below stops the test
      // before r.error() would be read from a success.
      EXPECT_TRUE(r) << c.yaml << error_of(r);
    } else {
      ASSERT_FALSE(r) << c.yaml;
      EXPECT_EQ(r.error().kind(), ConfigError::Kind::Validation) << c.yaml;
      EXPECT_EQ(r.error().display(), std::string("Invalid configuration: ") + c.failure);
    }
  }
  // 256 does not fit the 8-bit type: refused by the reading, not the rules.
  auto big = Config::from_file(work.write("c.yaml", "image-pipeline:\n  jpeg-quality: 256\n").string());
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind(), ConfigError::Kind::Parse);
}

TEST(ConfigLoad, ShippedDefaultFileIsTheBuiltInConfiguration) {
  // Three parent_path calls climb from this source file through tests/config and tests to the
  // folder that holds config/default.yaml; __FILE__ must name a path that still exists when the
  // test runs.
  const fs::path file = fs::path(__FILE__).parent_path().parent_path().parent_path() / "config" / "default.yaml";
  auto r = Config::from_file(file.string());
  ASSERT_TRUE(r) << error_of(r);
  // The shipped file must match Config::built_in field for field.
  EXPECT_EQ(*r, Config::built_in());
}

TEST(ConfigErrorForms, DebugQuotesTheCarriedText) {
  EXPECT_EQ(ConfigError::validation("server.bind must not be empty").debug(),
            R"(Validation("server.bind must not be empty"))");
  EXPECT_EQ(ConfigError::validation("server.bind must not be empty").display(),
            "Invalid configuration: server.bind must not be empty");
  // Debug escapes the quote, the line feed and the backslash in the carried text.
  EXPECT_EQ(ConfigError::validation("a \"b\"\nc\\").debug(), R"(Validation("a \"b\"\nc\\"))");
  YamlError e{"m", YamlError::Mark{2, 5}, std::nullopt, std::nullopt};
  EXPECT_EQ(ConfigError::parse(e).debug(), R"(Parse(Error("m", line: 2, column: 5)))");
  EXPECT_EQ(ConfigError::parse(e).display(), "Failed to parse configuration: m at line 2 column 5");
}

}  // namespace
}  // namespace vellgard::config
