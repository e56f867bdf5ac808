// setuptool, unsetuptool and setupxtool: LDA_SETUP_MODE chooses which one this is.
#include <cstdio>

#include "launcher.h"

int main(int argc, char** argv) {
  // The Java program answers --help itself; the launcher passes every argument through.
  int rc = lda::setup::do_config(argc - 1, argv + 1, LDA_SETUP_MODE);
  std::fflush(nullptr);
  return rc;
}
