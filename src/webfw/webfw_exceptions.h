// The web page framework's own exceptions. Each derives directly from IException
// (src/common/exception.h), carries error id 0 and severity unrecoverable, keeps its
// arguments beside its text, and is raised with LDA_THROW so that it records where.
// A main program shows any of them with HTMLException (html_exception.h).
#pragma once

#include <cstddef>
#include <string>

#include "exception.h"

// A template file that cannot be opened (HTMLDoc::out in file mode).
// Text: The file, <path>, could not be found.
class HTMLFileNotFound : public IException {
 public:
  explicit HTMLFileNotFound(const std::string& path);
  const char* name() const override { return "HTMLFileNotFound"; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A request field that CGIEnvironment::filledValue found empty or absent.
// Text: The value for the name, <name>, could not be found.
class HTMLValueNotFoundX : public IException {
 public:
  explicit HTMLValueNotFoundX(const std::string& fieldName);
  const char* name() const override { return "HTMLValueNotFoundX"; }
  const std::string& fieldName() const { return fieldName_; }

 private:
  std::string fieldName_;
};

// An element written without one of its required attributes (html_data.h).
// Text: The mandatory field <attribute> is not set for token <token>.
//   or, for an element without a token name: The mandatory field <attribute> is not set.
class HTMLMandatoryFieldNotSet : public IException {
 public:
  HTMLMandatoryFieldNotSet(const std::string& attribute, const std::string& tokenName);
  const char* name() const override { return "HTMLMandatoryFieldNotSet"; }
  const std::string& attribute() const { return attribute_; }
  const std::string& tokenName() const { return tokenName_; }

 private:
  std::string attribute_;
  std::string tokenName_;
};

// A template that is neither a file in the template directory nor a row of the template
// catalogue's table (LDADoc::setTemplateFile).
// Text: "<path tried>" not found in "ldahtml.cat".
class LDADocNotFound : public IException {
 public:
  explicit LDADocNotFound(const std::string& path);
  const char* name() const override { return "LDADocNotFound"; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A page action called without a parameter it needs (the file and substitution pages).
// Text: The "<parameter>" parameter is required for action "<action>".
class LDACmdMissingParam : public IException {
 public:
  LDACmdMissingParam(const std::string& parameter, const std::string& action);
  const char* name() const override { return "LDACmdMissingParam"; }
  const std::string& parameter() const { return parameter_; }
  const std::string& action() const { return action_; }

 private:
  std::string parameter_;
  std::string action_;
};

// A POST body announced larger than CGIEnvironment::kMaxPostBody; the body is not read.
// Text: The request body of <n> bytes is larger than the limit of <limit> bytes.
class HTMLRequestTooLarge : public IException {
 public:
  HTMLRequestTooLarge(const std::string& announcedLength, std::size_t limit);
  const char* name() const override { return "HTMLRequestTooLarge"; }
};
