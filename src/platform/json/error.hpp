#pragma once
// A JSON reading failure: its category, message, the path of the value that
// failed and the line and column where the reader stood (line from 1, column
// counting bytes within the line).
#include <cstddef>
#include <string>

namespace vellgard::platform::json {

struct Error {
  enum class Category { Syntax, Data };
  Category category = Category::Syntax;
  std::string message;
  std::string path;  // e.g. "messages[2].tool_calls[0].function"; empty at the top
  // Set when the path is made only of "?" segments (the failure arose while
  // the next key of the outermost object was being looked for or read);
  // such a path is not shown.
  bool path_unknown_only = false;
  std::size_t line = 0;
  std::size_t column = 0;

  bool is_syntax() const { return category == Category::Syntax; }
  // "{path}: {message} at line {line} column {column}"; the path and ": "
  // are left out when the path is empty or made only of "?" segments.
  std::string display() const;
};

}  // namespace vellgard::platform::json
