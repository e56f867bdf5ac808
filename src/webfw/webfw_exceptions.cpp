/*
 * Builds the message text of the web framework's exceptions: each constructor joins its arguments
 * into one sentence, hands it to IException and, where the class has accessors, keeps copies of
 * the arguments for them.
 */
#include "webfw_exceptions.h"

HTMLFileNotFound::HTMLFileNotFound(const std::string& path)
    : IException("The file, " + path + ", could not be found."), path_(path) {}

HTMLValueNotFoundX::HTMLValueNotFoundX(const std::string& fieldName)
    : IException("The value for the name, " + fieldName + ", could not be found."),
      fieldName_(fieldName) {}

namespace {

// A free function, because the text depends on a test and must be ready before the base class is
// constructed; an empty token name drops the "for token" part.
std::string mandatoryText(const std::string& attribute, const std::string& tokenName) {
  if (tokenName.empty()) return "The mandatory field " + attribute + " is not set.";
  return "The mandatory field " + attribute + " is not set for token " + tokenName + ".";
}

}  // namespace

HTMLMandatoryFieldNotSet::HTMLMandatoryFieldNotSet(const std::string& attribute,
                                                   const std::string& tokenName)
    : IException(mandatoryText(attribute, tokenName)),
      attribute_(attribute),
      tokenName_(tokenName) {}

LDADocNotFound::LDADocNotFound(const std::string& path)
    : IException("\"" + path + "\" not found in \"ldahtml.cat\"."), path_(path) {}

LDACmdMissingParam::LDACmdMissingParam(const std::string& parameter, const std::string& action)
    : IException("The \"" + parameter + "\" parameter is required for action \"" + action + "\"."),
      parameter_(parameter),
      action_(action) {}

// The length stays text, so a number too big for an integer type can still be reported.
HTMLRequestTooLarge::HTMLRequestTooLarge(const std::string& announcedLength, std::size_t limit)
    : IException("The request body of " + announcedLength + " bytes is larger than the limit of " +
                 std::to_string(limit) + " bytes.") {}
