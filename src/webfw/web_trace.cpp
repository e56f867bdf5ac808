#include "web_trace.h"

#include <iostream>
#include <utility>

namespace webtrace {

namespace {
bool traceOn = false;
}

bool enabled() { return traceOn; }

void setEnabled(bool on) {
  if (!on && traceOn) std::cout.flush();
  traceOn = on;
}

void write(std::string_view line) {
  if (traceOn) std::cout << line << '\n';
}

// The "+ " and "- " lines are put together only while the trace is on.
Scope::Scope(std::string name) : name_(std::move(name)) {
  if (traceOn) write("+ " + name_);
}

Scope::~Scope() {
  if (traceOn) write("- " + name_);
}

}  // namespace webtrace
