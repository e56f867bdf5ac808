/*
 * Carries the details of a failure from the point of the throw to the text shown for it. An
 * exception starts with its codes and message, setters and default fillers add context as it
 * passes outward, and dump() or shortText() turns the result into text. Copying is written by hand
 * because the nested cause is owned through a unique_ptr, so a copy duplicates the whole chain.
 * Two process-wide flags are read when text is made, not when the error is raised, so changing one
 * also affects exceptions already stored.
 */
#include "ldif_exception.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "dirclient_codes.h"
#include "ldif_attrtype.h"

namespace confkit {

namespace {

// Atomic because the flags belong to the process and not to a handle: one thread may set them
// while another formats an error.
std::atomic<bool> g_errorLocation{false};
std::atomic<bool> g_errorCause{true};

struct ExtendedText {
  int code;
  const char* text;
};

// Searched from the top by code, so the order of rows is free, but a second row with the same code
// would never be reached.
const ExtendedText kExtendedTexts[] = {
    {1000, "Unexpected error in confkit API"},
    {1001, "Configuration filename is not valid."},
    {1002, "Configuration file format is not valid."},
    {1003, "Configuration file not found."},
    {1004, "Configuration file cannot be opened."},
    {1005, "Value is not valid."},
    {1006, "Attribute may not have multiple values."},
    {1007, "Attribute is not a member of object class."},
    {1008, "No binary representation is defined for attribute."},
    {1009, "No string representation is defined for attribute."},
    {1010, "Unknown operation in LDAPMod."},
    {1011, "DN is not valid (missing attribute name)."},
    {1012, "Attribute name in DN is not valid."},
    {1013, "DN is not valid (missing attribute value)."},
    {1014, "Attribute value in DN is not valid."},
    {1015, "Integer value is not within allowable range."},
    {1016, "Value is not a valid integer."},
    {1017, "Enumerated value is not one of allowable values."},
    {1018, "Length of value is not within allowable range."},
    {1019, "Bitfield value is not within allowable bitmask."},
    {1020, "Value is not a valid OID."},
    {1021, "Value is not a valid tcp/ip domain component."},
    {1022, "Value is not a valid URL."},
    {1023, "URL protocol is not one of allowable values."},
    {1024, "Value is not a valid kerberos DN."},
    {1025, "Value is not a valid environment string."},
    {1026, "Value is not a valid filesystem path."},
    {1027, "One or more directories in path not found."},
    {1028, "Directory access denied."},
    {1029, "Value is not a valid file name."},
    {1030, "File not found."},
    {1031, "File access denied."},
    {1032, "Error in plugin directive."},
    {1033, "Plugin library not found."},
    {1034, "Plugin library could not be loaded."},
    {1035, "Could not load init function from plugin library."},
};

}  // namespace

void setErrorLocationFlag(bool on) { g_errorLocation = on; }
bool errorLocationFlag() { return g_errorLocation; }
void setErrorCauseFlag(bool on) { g_errorCause = on; }
bool errorCauseFlag() { return g_errorCause; }

// Codes below 1000, negative ones included, go to the client library; the rest are looked up in
// the table, and a code without a row, such as 1036, gives "Unknown error". Texts from the table
// are literals and must not be freed.
const char* errorText(int code) {
  if (code < 1000) return dirclient_err2string(code);
  for (const auto& row : kExtendedTexts) {
    if (row.code == code) return row.text;
  }
  return "Unknown error";
}

// A null sourceFile becomes an empty string, since building a std::string from null is undefined;
// location() then answers "file?".
LDIF_Exception::LDIF_Exception(const char* sourceFile, int sourceLine, int ldapErr, int extErr,
                               std::string message)
    : sourceFile_(sourceFile != nullptr ? sourceFile : ""),
      sourceLine_(sourceLine),
      message_(std::move(message)),
      ldapErr_(ldapErr),
      extErr_(extErr) {}

// The outer exception answers every accessor as the cause does, except for its own source
// position. Because the message is copied too, shortText() with causes switched on prints it once
// for each level.
LDIF_Exception::LDIF_Exception(const char* sourceFile, int sourceLine,
                               const LDIF_Exception& cause)
    : sourceFile_(sourceFile != nullptr ? sourceFile : ""),
      sourceLine_(sourceLine),
      message_(cause.message_),
      ldapErr_(cause.ldapErr_),
      extErr_(cause.extErr_),
      systemError_(cause.systemError_),
      configFile_(cause.configFile_),
      configLine_(cause.configLine_),
      entry_(cause.entry_),
      attribute_(cause.attribute_),
      value_(cause.value_),
      attrType_(cause.attrType_),
      cause_(std::make_unique<LDIF_Exception>(cause)) {}

// Recurses through make_unique until a level has no cause, so the copy shares no cause with the
// original. Throwing the result of a chained setter copies through here as well, because the
// setters return an lvalue. A new field must be added here, in the wrapping constructor and in the
// assignment.
LDIF_Exception::LDIF_Exception(const LDIF_Exception& other)
    : std::exception(other),
      sourceFile_(other.sourceFile_),
      sourceLine_(other.sourceLine_),
      message_(other.message_),
      ldapErr_(other.ldapErr_),
      extErr_(other.extErr_),
      systemError_(other.systemError_),
      configFile_(other.configFile_),
      configLine_(other.configLine_),
      entry_(other.entry_),
      attribute_(other.attribute_),
      value_(other.value_),
      attrType_(other.attrType_),
      cause_(other.cause_ ? std::make_unique<LDIF_Exception>(*other.cause_) : nullptr) {}

LDIF_Exception& LDIF_Exception::operator=(const LDIF_Exception& other) {
  if (this != &other) {
    // The copy comes first: if it runs out of memory, this object is unchanged, and the moves
    // below do not throw. It also allows assigning from an exception's own cause, which is
    // destroyed only when cause_ is replaced.
    LDIF_Exception copy(other);
    sourceFile_ = std::move(copy.sourceFile_);
    sourceLine_ = copy.sourceLine_;
    message_ = std::move(copy.message_);
    ldapErr_ = copy.ldapErr_;
    extErr_ = copy.extErr_;
    systemError_ = copy.systemError_;
    configFile_ = std::move(copy.configFile_);
    configLine_ = copy.configLine_;
    entry_ = std::move(copy.entry_);
    attribute_ = std::move(copy.attribute_);
    value_ = std::move(copy.value_);
    attrType_ = copy.attrType_;
    cause_ = std::move(copy.cause_);
  }
  return *this;
}

// Empty means not set, so a field deliberately set to "" is filled as well. The exception is
// changed in place, so a handler that catches by reference can fill it and rethrow with a plain
// throw.
LDIF_Exception& LDIF_Exception::defaultConfigFile(const std::string& file) {
  if (configFile_.empty()) configFile_ = file;
  return *this;
}
LDIF_Exception& LDIF_Exception::defaultEntry(const std::string& dn) {
  if (entry_.empty()) entry_ = dn;
  return *this;
}
LDIF_Exception& LDIF_Exception::defaultAttribute(const std::string& name) {
  if (attribute_.empty()) attribute_ = name;
  return *this;
}
LDIF_Exception& LDIF_Exception::defaultValue(const std::string& value) {
  if (value_.empty()) value_ = value;
  return *this;
}

std::string LDIF_Exception::location() const {
  if (sourceFile_.empty()) return "file?";
  std::size_t slash = sourceFile_.find_last_of("/\\");
  std::string name = slash == std::string::npos ? sourceFile_ : sourceFile_.substr(slash + 1);
  return name + ":" + std::to_string(sourceLine_);
}

std::string LDIF_Exception::systemErrorText() const { return std::to_string(systemError_); }

std::string LDIF_Exception::dump() const {
  std::string out = "[" + sourceFile_ + ":" + std::to_string(sourceLine_);
  if (!message_.empty()) out += "]\nmsg     " + message_;
  if (systemError_ != 0) {
    out += "\nerrno " + std::to_string(systemError_) + ": " + std::strerror(systemError_);
  }
  out += "\nldapErr " + std::to_string(ldapErr_) + ": " + errorText(ldapErr_);
  // The extended code is left out when it adds nothing: codes 32 and 32 print one line, 21 and
  // 1018 print two.
  if (extErr_ > 0 && extErr_ != ldapErr_) {
    out += "\nextErr " + std::to_string(extErr_) + ": " + errorText(extErr_);
  }
  if (!configFile_.empty()) {
    if (configLine_ != 0)
      out += "\nLine " + std::to_string(configLine_) + " of " + configFile_;
    else
      out += "\nConfig file: " + configFile_;
  }
  if (!entry_.empty()) out += "\nentry dn: " + entry_;
  if (!attribute_.empty()) out += "\nattribute: " + attribute_;
  if (!value_.empty()) out += "\nvalue: " + value_;
  // The row is not owned and copies share the pointer, so it must outlive every exception that
  // refers to it.
  if (attrType_ != nullptr) {
    out += "\nConstraints for ";
    out += attrType_->name != nullptr ? attrType_->name : "UNKNOWN ATTRIBUTE TYPE";
    out += attrType_->singleValued ? "\n  Single-valued" : "\n  Multi-valued";
    // Both limits at 0 mean no range to show; a range of 0 to 5 still prints both.
    if (attrType_->minimum != 0 || attrType_->maximum != 0) {
      out += "\n  min: " + std::to_string(attrType_->minimum);
      out += "\n  max: " + std::to_string(attrType_->maximum);
    }
    if (attrType_->bitmask != 0) {
      char mask[16];
      std::snprintf(mask, sizeof mask, "%X", attrType_->bitmask);
      out += "\n  bit mask: 0x";
      out += mask;
    }
    if (attrType_->enumValues != nullptr) {
      out += "\n  enumeration: { ";
      // The list ends at a null pointer; values "a" and "b" come out as "{ a, b }".
      for (const char* const* v = attrType_->enumValues; *v != nullptr; ++v) {
        if (v != attrType_->enumValues) out += ", ";
        out += *v;
      }
      out += " }";
    }
  }
  out += "\n";
  // Each level ends with a newline, so the one added here leaves a blank line before the cause.
  if (errorCauseFlag() && cause_) out += "\n" + cause_->dump();
  return out;
}

// With system error 13 and message "Unable to lock" the text is "13: Unable to lock" and a
// newline. The newline comes with the message, so a level without one runs straight into its
// cause.
std::string LDIF_Exception::shortText() const {
  std::string out;
  if (errorLocationFlag()) out += "[" + location() + "] ";
  if (systemError_ != 0) out += systemErrorText() + ": ";
  if (!message_.empty()) out += message_ + "\n";
  if (errorCauseFlag() && cause_) out += cause_->shortText();
  return out;
}

}  // namespace confkit
