// lda_web_key_check FILE: reads a web key file as the login page does; prints "ok" and
// exits 0 when it is accepted, else prints why and exits 1.
#include <iostream>

#include "cookie_cipher.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: lda_web_key_check FILE\n";
    return 2;
  }
  try {
    if (!lda::model::read_web_key_file(argv[1])) {
      std::cout << "missing\n";
      return 1;
    }
    std::cout << "ok\n";
    return 0;
  } catch (const std::exception& e) {
    std::cout << e.what() << "\n";
    return 1;
  }
}
