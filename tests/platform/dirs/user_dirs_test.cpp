/*
 * Checks that user_config_file builds its path from XDG_CONFIG_HOME and HOME by running a table of
 * settings for both variables. Each setting is applied through a scoped guard that puts the
 * earlier environment back afterwards.
 */
#include "platform/dirs/user_dirs.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace vellgard::platform::dirs {
namespace {

// Sets (or, for nullptr, removes) one environment variable for the scope.
class EnvVar {
 public:
  // Saves any earlier value before changing the variable so that the destructor can restore it.
  // The third argument, 1, lets setenv overwrite an existing value.
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(UserConfigFile, FollowsTheEnvironment) {
  struct Case {
    const char* xdg;
    const char* home;
    std::optional<std::string> expected;
  };
  // An absolute XDG_CONFIG_HOME wins. A relative or empty one falls back to HOME/.config. With no
  // usable HOME as well (unset or empty) there is no path, e.g. {"relative", ""} gives nullopt.
  const Case cases[] = {
      {"/x/conf", "/home/u", "/x/conf/vellgard/config.yaml"},
      {"relative/conf", "/home/u", "/home/u/.config/vellgard/config.yaml"},
      {"", "/home/u", "/home/u/.config/vellgard/config.yaml"},
      {nullptr, "/home/u", "/home/u/.config/vellgard/config.yaml"},
      {"/x/conf", nullptr, "/x/conf/vellgard/config.yaml"},
      {nullptr, nullptr, std::nullopt},
      {"relative", "", std::nullopt},
  };
  for (const auto& c : cases) {
    // The guards are scoped to one iteration, so both variables are restored before the next case
    // sets them again.
    EnvVar xdg("XDG_CONFIG_HOME", c.xdg);
    EnvVar home("HOME", c.home);
    auto got = user_config_file();
    std::optional<std::string> text;
    // Comparing optional strings lets a missing path and a wrong path both fail the same
    // expectation.
    if (got) text = got->string();
    EXPECT_EQ(text, c.expected) << (c.xdg ? c.xdg : "(unset)") << " " << (c.home ? c.home : "(unset)");
  }
}

}  // namespace
}  // namespace vellgard::platform::dirs
