// The exception base of the system: a class name, an error id, a severity, a stack of
// texts (index 0 the most recent) and the locations where the exception was thrown and
// passed on. The web administration's exception trees derive from it; the exception page
// shows everything but the severity.
#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <vector>

// One place an exception was thrown or passed on. The function is an explicit
// "Class::method(args)" name; the file name is relative to the source tree.
struct IExceptionLocation {
  std::string functionName;
  std::string fileName;
  unsigned long lineNumber = 0;
};

class IException : public std::exception {
 public:
  enum Severity { recoverable, unrecoverable };

  explicit IException(std::string text, unsigned long errorId = 0,
                      Severity severity = unrecoverable);
  ~IException() override = default;

  // The class name of the most derived exception, as the exception page shows it.
  virtual const char* name() const { return "IException"; }

  unsigned long errorId() const { return errorId_; }
  IException& setErrorId(unsigned long id);
  Severity severity() const { return severity_; }
  IException& setSeverity(Severity severity);

  // Texts: index 0 is the most recently added.
  IException& addText(std::string text);
  std::size_t textCount() const { return texts_.size(); }
  const std::string& text(std::size_t index = 0) const;

  IException& addLocation(IExceptionLocation location);
  std::size_t locationCount() const { return locations_.size(); }
  const IExceptionLocation& locationAtIndex(std::size_t index) const;

  const char* what() const noexcept override;

 private:
  unsigned long errorId_;
  Severity severity_;
  std::vector<std::string> texts_;
  std::vector<IExceptionLocation> locations_;
};

// The location of the statement that uses it, under an explicit function name.
#define LDA_LOCATION(function) (IExceptionLocation{(function), __FILE__, __LINE__})

// Throws exc after recording where: LDA_THROW(HTMLFileNotFound(name), "HTMLDoc::open()").
#define LDA_THROW(exc, function)                          \
  do {                                                    \
    auto lda_thrown_ = (exc);                             \
    lda_thrown_.addLocation(LDA_LOCATION(function));      \
    throw lda_thrown_;                                    \
  } while (0)

// Inside a catch block: records this place and throws the same exception on.
#define LDA_RETHROW(exc, function)                        \
  do {                                                    \
    (exc).addLocation(LDA_LOCATION(function));            \
    throw;                                                \
  } while (0)
