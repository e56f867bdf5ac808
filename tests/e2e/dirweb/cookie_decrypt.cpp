// lda_cookie_decrypt: prints what a login cookie value (URL-encoded, on standard input)
// decrypts to with the web key of the home, as the CGI programs see it from their
// directory (nothing, exit status 1, for a bad cookie). With --seal it does the reverse:
// prints the cookie value of the plain text on standard input, sealed with that key (the
// tests forge cookies of other forms with it). For the end-to-end tests only: it prints
// a password.
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>

#include "user.h"

int main(int argc, char** argv) {
  std::string value((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
  if (argc > 1 && std::strcmp(argv[1], "--seal") == 0) {
    std::cout << sealCookieText(value);
    return 0;
  }
  const auto plain = openCookieValue(value);
  if (!plain) return 1;
  std::cout << *plain;
  return 0;
}
