// The common value base of the web administration's classes (page elements, documents,
// handlers, model objects, the test configuration): a virtual destructor and two
// debugging views. Each class's own virtual operations follow these three.
#pragma once

#include <string>

class ValueBase {
 public:
  virtual ~ValueBase() = default;

  // A short text naming the object and its main value, for traces and test output.
  virtual std::string asString() const { return asDebugInfo(); }
  // The class name of the object, for traces.
  virtual std::string asDebugInfo() const { return "ValueBase"; }
};
