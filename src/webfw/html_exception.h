// The last-resort answers of a CGI program.
//
// HTMLException writes the exception page: its own HTTP header lines and an HTML page
// showing the exception's texts (HTML-escaped) first and then, in a collapsed "Technical
// details" element, its class, error id and every location it passed through. A main program that catches an IException restores standard output
// first and then writes `std::cout << HTMLException(e)`.
//
// writeLastResortAnswer is for anything else that reaches a main program (an exception
// that is not an IException): a plain-text answer, so the web server never sees a
// process die without a response.
#pragma once

#include <ostream>
#include <string>

#include "exception.h"
#include "html_data.h"
#include "value_base.h"

// The header lines every HTML page of the administration sends (the frame template
// "ldamain.htm" holds the same lines): no type sniffing, framing only by our own pages,
// scripts only from the server's own files. Each line ends in "\n".
inline constexpr const char* kPageSecurityHeader =
    "X-Content-Type-Options: nosniff\n"
    "X-Frame-Options: SAMEORIGIN\n"
    "Content-Security-Policy: default-src 'self'; script-src 'self'; style-src 'self' "
    "'unsafe-inline'; object-src 'none'; base-uri 'self'; form-action 'self'; "
    "frame-ancestors 'self'\n";

class HTMLException : public ValueBase {
 public:
  // Keeps a reference: the exception must outlive the page object. Without details the
  // page holds the texts alone: no class, error id, function or source file, for a
  // visitor who is not signed on.
  explicit HTMLException(const IException& exception, bool withDetails = true)
      : exception_(exception), withDetails_(withDetails) {}

  // "Content-type:text/html\nPragma: no-cache\nExpires: 0\n", kPageSecurityHeader, an
  // empty line and the page.
  virtual void out(std::ostream& os);

  std::string asDebugInfo() const override { return "HTMLException"; }

  // The function name as the page shows it: cut after its first "(" and closed with ")".
  static std::string shortFunctionName(const std::string& function);
  // The file name as the page shows it: "\" as "/", and only what follows the last "../".
  static std::string shownFileName(const std::string& file);

 private:
  // The texts, escaped and separated by "\n<p>\n", or the text for none.
  std::string messageText() const;
  // Function, file and line of every location, each later one indented one column.
  HTMLTable locationTable() const;

  const IException& exception_;
  bool withDetails_;
};

std::ostream& operator<<(std::ostream& os, HTMLException& page);
std::ostream& operator<<(std::ostream& os, HTMLException&& page);

// "Content-type:text/plain\nX-Content-Type-Options: nosniff\n\n" and
// "internal error: <what>\n"; what is written as given,
// so it must hold no secret (exception texts never do).
void writeLastResortAnswer(std::ostream& os, const std::string& what);
