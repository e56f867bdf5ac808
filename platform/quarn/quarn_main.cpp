// quarn: the command line processor and load utility of the store (clp.h).
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "clp.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  if (arguments.size() == 1 && arguments[0] == "serve")
    return lda::quarn::serve_commands(STDIN_FILENO, lda::quarn::kServeResultFd, std::cout,
                                      std::cerr);
  return lda::quarn::run_command(arguments, std::cout, std::cerr);
}
