// The process entry: runs the main routine and turns its failure into
// "Error: <debug text>" on standard error with exit status 1.
#include <cstdio>
#include <string>
#include <system_error>

#include "main/app.hpp"

int main(int argc, char** argv) {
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
