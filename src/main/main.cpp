// The process entry: runs the main routine and turns its failure into
// "Error: <debug text>" on standard error with exit status 1.
#include <sys/resource.h>

#include <cstdio>
#include <string>
#include <system_error>

#include "main/app.hpp"

namespace {

// Each client connection holds a descriptor and each transfer to a service
// another, so the default soft limit of 1024 open files caps a busy proxy
// long before its memory does. The hard limit is what the process may take
// without privileges; when it cannot be raised, the proxy runs with what it
// has, without a word.
void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur == RLIM_INFINITY || (limit.rlim_max != RLIM_INFINITY && limit.rlim_cur >= limit.rlim_max)) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main(int argc, char** argv) {
  // Before the configuration is read and before any socket or thread exists.
  raise_open_file_limit();
  try {
    auto result = vellgard::async_main(argc, argv);
    if (result) return 0;
    const std::string line = "Error: " + result.error().debug_text() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return 1;
  } catch (const std::system_error& e) {
    // Starting the threads of the run time (the server's worker loops and
    // the log writer) is the only step that throws: the system has refused
    // a thread. Stop with a message rather than abort.
    const std::string line = std::string("Failed building the Runtime: ") + e.what() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return 1;
  }
}
