// quarn: the command line processor and load utility of the store (clp.h).
#include <iostream>
#include <string>
#include <vector>

#include "clp.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  return lda::quarn::run_command(arguments, std::cout, std::cerr);
}
