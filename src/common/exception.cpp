/*
 * Stores an exception's texts and locations; the modifiers return the object itself so that calls
 * can be chained.
 */
#include "exception.h"

#include <utility>

IException::IException(std::string text, unsigned long errorId, Severity severity)
    : errorId_(errorId), severity_(severity) {
  // This first text keeps texts_ from ever being empty, which what() needs for front().
  texts_.push_back(std::move(text));
}

IException& IException::setErrorId(unsigned long id) {
  errorId_ = id;
  return *this;
}

IException& IException::setSeverity(Severity severity) {
  severity_ = severity;
  return *this;
}

IException& IException::addText(std::string text) {
  // Inserting at the front makes the newest text the one what() returns; pointers it returned
  // earlier become invalid.
  texts_.insert(texts_.begin(), std::move(text));
  return *this;
}

const std::string& IException::text(std::size_t index) const {
  static const std::string empty;
  return index < texts_.size() ? texts_[index] : empty;
}

IException& IException::addLocation(IExceptionLocation location) {
  locations_.push_back(std::move(location));
  return *this;
}

const IExceptionLocation& IException::locationAtIndex(std::size_t index) const {
  static const IExceptionLocation none;
  return index < locations_.size() ? locations_[index] : none;
}

const char* IException::what() const noexcept { return texts_.front().c_str(); }
