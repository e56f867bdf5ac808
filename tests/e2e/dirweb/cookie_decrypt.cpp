// lda_cookie_decrypt: prints what a login cookie value (on standard input) stands for
// with the home's web key and session file, as the CGI programs see them from their
// directory: the DN, a new line and the password, read through the same session record
// every request reads (nothing, exit status 1, for a bad cookie or a session that is not
// live). For the end-to-end tests only: it prints a password.
#include <iostream>
#include <iterator>
#include <string>

#include "user.h"

int main() {
  std::string value((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
  const auto credentials = openCookieValue(value);
  if (!credentials) return 1;
  std::cout << credentials->dn << '\n' << credentials->password;
  return 0;
}
