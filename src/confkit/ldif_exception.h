// LDIF_Exception: every failure inside confkit. It carries the LDAP result code, an
// extended code of confkit's own, the message, where in the configuration file and in
// which entry, attribute and value it arose, the attribute type whose constraint failed
// and an optional nested cause. The exported functions catch it and keep a copy in the
// handle as its last error.
#pragma once

#include <exception>
#include <memory>
#include <string>

namespace confkit {

struct AttrType;

class LDIF_Exception : public std::exception {
 public:
  LDIF_Exception(const char* sourceFile, int sourceLine, int ldapErr, int extErr,
                 std::string message);
  // Wraps cause: its codes and details are copied and a copy of it is kept as the cause.
  LDIF_Exception(const char* sourceFile, int sourceLine, const LDIF_Exception& cause);
  LDIF_Exception(const LDIF_Exception& other);
  LDIF_Exception& operator=(const LDIF_Exception& other);
  ~LDIF_Exception() override = default;

  const char* what() const noexcept override { return message_.c_str(); }

  // The full description (cfg_dump_exception) and the short one (cfg_perror).
  std::string dump() const;
  std::string shortText() const;
  std::string location() const;
  std::string systemErrorText() const;
  const std::string& message() const { return message_; }

  int ldapErr() const { return ldapErr_; }
  int extErr() const { return extErr_; }
  int systemError() const { return systemError_; }
  const std::string& configFile() const { return configFile_; }
  int configLine() const { return configLine_; }
  const std::string& entry() const { return entry_; }
  const std::string& attribute() const { return attribute_; }
  const std::string& value() const { return value_; }
  const AttrType* attrType() const { return attrType_; }
  const LDIF_Exception* cause() const { return cause_.get(); }

  LDIF_Exception& setSystemError(int err) { systemError_ = err; return *this; }
  LDIF_Exception& setConfigFile(std::string file) { configFile_ = std::move(file); return *this; }
  LDIF_Exception& setConfigLine(int line) { configLine_ = line; return *this; }
  LDIF_Exception& setEntry(std::string dn) { entry_ = std::move(dn); return *this; }
  LDIF_Exception& setAttribute(std::string name) { attribute_ = std::move(name); return *this; }
  LDIF_Exception& setValue(std::string value) { value_ = std::move(value); return *this; }
  LDIF_Exception& setAttrType(const AttrType* row) { attrType_ = row; return *this; }

  // Fill only what is still empty: inner errors know more than outer ones.
  LDIF_Exception& defaultConfigFile(const std::string& file);
  LDIF_Exception& defaultEntry(const std::string& dn);
  LDIF_Exception& defaultAttribute(const std::string& name);
  LDIF_Exception& defaultValue(const std::string& value);

 private:
  std::string sourceFile_;
  int sourceLine_;
  std::string message_;
  int ldapErr_;
  int extErr_;
  int systemError_ = 0;
  std::string configFile_;
  int configLine_ = 0;
  std::string entry_;
  std::string attribute_;
  std::string value_;
  const AttrType* attrType_ = nullptr;
  std::unique_ptr<LDIF_Exception> cause_;
};

// The process-wide error-text options 1002 (location) and 1003 (cause).
void setErrorLocationFlag(bool on);
bool errorLocationFlag();
void setErrorCauseFlag(bool on);
bool errorCauseFlag();

// Texts of result codes: LDAP's below 1000, confkit's extended codes from 1000.
const char* errorText(int code);

}  // namespace confkit

// Raises an LDIF_Exception made here: CFG_THROW(CFG_ERROR(21, 1018, "..").setValue(v)).
#define CFG_ERROR(ldapErr, extErr, message) \
  ::confkit::LDIF_Exception(__FILE__, __LINE__, (ldapErr), (extErr), (message))
#define CFG_WRAP(cause) ::confkit::LDIF_Exception(__FILE__, __LINE__, (cause))
