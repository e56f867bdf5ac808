// The request trace of the web administration. Off by default; HTMLTestConfig switches
// it on (with standard output redirected to the trace file) when "htmltest.cfg" asks for
// it. Records name operations and outside calls; they never carry a password, a cookie
// value or a request field's value.
#pragma once

#include <string>
#include <string_view>

namespace webtrace {

bool enabled();
void setEnabled(bool on);

// Writes one trace line to standard output when the trace is on.
void write(std::string_view line);

// Writes "+ <name>" when made and "- <name>" when left, while the trace is on.
class Scope {
 public:
  explicit Scope(std::string name);
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  std::string name_;
};

}  // namespace webtrace
