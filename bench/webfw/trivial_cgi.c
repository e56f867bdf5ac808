/* The least a CGI program can do for a request: read the body and the query, answer a
 * fixed page. The baseline of run_bench.py. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(void) {
  const char* length = getenv("CONTENT_LENGTH");
  long n = length != NULL ? strtol(length, NULL, 10) : 0;
  char buffer[4096];
  while (n > 0) {
    size_t got = fread(buffer, 1, n < (long)sizeof buffer ? (size_t)n : sizeof buffer, stdin);
    if (got == 0) break;
    n -= (long)got;
  }
  const char* query = getenv("QUERY_STRING");
  printf(
      "Content-type:text/html\nPragma: no-cache\nExpires: 0\n\n"
      "<html><body><p>%zu query bytes</p></body></html>\n",
      query != NULL ? strlen(query) : (size_t)0);
  return 0;
}
