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

void write(const std::string& line) {
  if (traceOn) std::cout << line << '\n';
}

Scope::Scope(std::string name) : name_(std::move(name)) { write("+ " + name_); }

Scope::~Scope() { write("- " + name_); }

}  // namespace webtrace
