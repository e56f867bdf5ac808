// An empty C++ CGI program linked like the framework's programs: the start-up floor.
#include <iostream>

int main() {
  std::cout << "Content-type:text/html\n\n<html></html>\n";
  return 0;
}
