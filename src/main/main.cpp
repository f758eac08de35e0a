// The process entry: runs the main routine and turns its failure into
// "Error: <debug text>" on standard error with exit status 1.
#include <cstdio>
#include <string>

#include "main/app.hpp"

int main(int argc, char** argv) {
  auto result = vellgard::async_main(argc, argv);
  if (result) return 0;
  const std::string line = "Error: " + result.error().debug_text() + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return 1;
}
