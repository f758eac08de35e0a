/*
 * Builds IoError values from errno numbers, from std::error_code values, or from a chosen kind and
 * text, and renders each in two forms. A nonzero os_code selects the errno form of both
 * renderings.
 */
#include "platform/io/io_error.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "platform/text/text.hpp"

namespace vellgard::platform::io {
namespace {

// Maps an errno value to a kind name; any value not listed, such as ESRCH, gets "Uncategorized".
const char* kind_of(int code) {
  switch (code) {
    case ENOENT: return "NotFound";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case ECONNREFUSED: return "ConnectionRefused";
    case ECONNRESET: return "ConnectionReset";
    case ECONNABORTED: return "ConnectionAborted";
    case ENOTCONN: return "NotConnected";
    case EADDRINUSE: return "AddrInUse";
    case EADDRNOTAVAIL: return "AddrNotAvailable";
    case EPIPE: return "BrokenPipe";
    case EEXIST: return "AlreadyExists";
    case EWOULDBLOCK: return "WouldBlock";
    case ENOTDIR: return "NotADirectory";
    case EISDIR: return "IsADirectory";
    case ENOTEMPTY: return "DirectoryNotEmpty";
    case EROFS: return "ReadOnlyFilesystem";
    case EINVAL: return "InvalidInput";
    case ETIMEDOUT: return "TimedOut";
    case EINTR: return "Interrupted";
    case ENOSPC: return "StorageFull";
    case ENOMEM: return "OutOfMemory";
    case ENAMETOOLONG: return "InvalidFilename";
    case EMFILE:
    case ENFILE: return "Uncategorized";
    default: return "Uncategorized";
  }
}

}  // namespace

IoError IoError::from_errno(int code) {
  return IoError{code, kind_of(code), std::strerror(code)};
}

IoError IoError::from_error_code(const std::error_code& ec) {
  // Only system and generic category codes are taken as errno numbers. A code of any other
  // category becomes kind "Other" with os_code 0, so it shows no "(os error N)" suffix.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return from_errno(ec.value());
  }
  return custom("Other", ec.message());
}

// An os_code of 0 marks the form made by the program itself.
IoError IoError::custom(std::string kind, std::string message) {
  return IoError{0, std::move(kind), std::move(message)};
}

std::string IoError::display() const {
  if (os_code != 0) return fmt::format("{} (os error {})", message, os_code);
  return message;
}

std::string IoError::debug() const {
  if (os_code != 0) {
    // Doubled braces print literal braces; the message is quoted by text::debug_quote.
    return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", os_code, kind, text::debug_quote(message));
  }
  return fmt::format("Custom {{ kind: {}, error: {} }}", kind, text::debug_quote(message));
}

}  // namespace vellgard::platform::io
