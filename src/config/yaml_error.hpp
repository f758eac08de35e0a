#pragma once
// The YAML reader's error: a message, an optional position (line and column
// from 1) and an optional key path ("." is the top level).
#include <cstddef>
#include <optional>
#include <string>

namespace vellgard::config {

struct YamlError {
  struct Mark {
    std::size_t line = 1;
    std::size_t column = 1;
    bool operator==(const Mark&) const = default;
  };
  // What the YAML parser itself reported for malformed text; `message` and
  // `position` are derived from it.
  struct Syntax {
    std::string kind;  // "READER", "SCANNER", "PARSER" or "MEMORY"
    std::string problem;
    Mark problem_mark;
    std::optional<std::string> context;
    std::optional<Mark> context_mark;
    bool operator==(const Syntax&) const = default;
  };
  std::string message;
  std::optional<Mark> position;
  std::optional<std::string> path;
  std::optional<Syntax> syntax;

  // Error("<path>: <message>", line: L, column: C)
  std::string debug() const;
  // "<path>: <message> at line L column C" (position left out at 1:1)
  std::string display() const;
  bool operator==(const YamlError&) const = default;
};

}  // namespace vellgard::config
