// quarnstart: starts the database manager of an instance (the instance named as the
// argument, else QUARNINSTANCE): the store needs no server, so this makes the instance's
// directory. Exits 0 when it did, 6 when the instance was running already, 1 on failure.
#include <stdlib.h>

#include <iostream>
#include <string>

#include "quarn.h"

int main(int argc, char** argv) {
  if (argc > 2 || (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-?"))) {
    std::cout << "usage: quarnstart [instance]\n"
                 "Starts the database manager of the instance (default: QUARNINSTANCE, else\n"
                 "LDAPQUARN). Exit code 0: started, 6: running already, 1: failed.\n";
    return argc == 2 ? 0 : 1;
  }
  quarn_status status{};
  if (argc == 2 && quarn_attach(argv[1], nullptr, nullptr, &status) != QUARN_OK) {
    std::cerr << "quarnstart: " << status.text << "\n";
    return 1;
  }
  int rc = quarn_start_manager(&status);
  if (rc == QUARN_ALREADY_STARTED) {
    std::cout << "quarnstart: the database manager is running already.\n";
    return 6;
  }
  if (rc != QUARN_OK) {
    std::cerr << "quarnstart: " << status.text << "\n";
    return 1;
  }
  std::cout << "quarnstart: the database manager was started.\n";
  return 0;
}
