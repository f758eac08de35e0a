#pragma once
// An operating-system input/output error, with the display and debug texts
// that start-up prints: display "Address already in use (os error 98)",
// debug `Os { code: 98, kind: AddrInUse, message: "Address already in use" }`;
// an error made by the program itself has a kind and a text:
// display "Server error: x", debug `Custom { kind: Other, error: "Server error: x" }`.
#include <string>
#include <system_error>

namespace vellgard::platform::io {

struct IoError {
  int os_code = 0;    // errno; 0 for an error made by the program
  std::string kind;   // "NotFound", "AddrInUse", "IsADirectory", "InvalidData", "Other", ...
  std::string message;

  static IoError from_errno(int code);
  static IoError from_error_code(const std::error_code& ec);
  static IoError custom(std::string kind, std::string message);

  std::string display() const;
  std::string debug() const;
};

}  // namespace vellgard::platform::io
