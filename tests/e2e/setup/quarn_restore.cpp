// lda_quarn_restore INSTANCE DATABASE DIRECTORY TIMESTAMP: restores a backup image of the
// store (as the restore task does); exit 0, or prints the store's text and exits 1.
#include <iostream>

#include "quarn.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: lda_quarn_restore INSTANCE DATABASE DIRECTORY TIMESTAMP\n";
    return 2;
  }
  quarn_status status{};
  quarn_attach(argv[1], nullptr, nullptr, &status);
  int rc = quarn_restore(argv[2], argv[3], argv[4], nullptr, nullptr, &status);
  quarn_detach(&status);
  if (rc != QUARN_OK) {
    std::cout << "restore failed (" << rc << "): " << status.text << "\n";
    return 1;
  }
  return 0;
}
