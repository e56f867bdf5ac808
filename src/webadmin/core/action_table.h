// dirweb's actions: the table that maps the request's "Action" field to the factory of
// its handler, the credential level the request must meet (0 none, 1 a signed-on user,
// 2 the administrator) and the process identity it runs under; and LDACMDHDEntry, one
// resolved action of one request.
//
// The rows are sorted by a byte-wise comparison of the action and found by binary
// search; names compare case-sensitively.
#pragma once

#include <cstdint>
#include <string>

#include "cmd_handler.h"
#include "test_config.h"

using LDACMDHDFactory = LDACMDHD* (*)(CGIEnvironment& request);

struct LDACMDHDRow {
  const char* action;
  LDACMDHDFactory factory;
  std::uint8_t level;
  const char* identity;  // "ldap" or "root"
};

// The 52 rows followed by one row of zeros.
inline constexpr int kActionCount = 52;
extern const LDACMDHDRow _SortedCmdsTbl[kActionCount + 1];

class LDACMDHDEntry : public ValueBase {
 public:
  // Raises the lookup's IException for an empty or unknown action.
  explicit LDACMDHDEntry(const char* action);
  std::string asDebugInfo() const override { return "LDACMDHDEntry"; }

  // The row of the action. Raises IException (error id 0): "Could not find a value for
  // the \"Action\" parameter." for an empty action, "\"<action>\" is not a valid Action."
  // for one that is not in the table.
  static int getIndex(const char* action);
  // The number of comparisons the last getIndex made (tests).
  static int lastComparisons();

  std::uint8_t required_credentials() const { return _SortedCmdsTbl[index_].level; }
  const char* getUser() const { return _SortedCmdsTbl[index_].identity; }
  const char* getAction() const { return _SortedCmdsTbl[index_].action; }
  int index() const { return index_; }
  // A new handler for the request; the caller owns it.
  LDACMDHD* getCmdHd(CGIEnvironment& request) const;

  // Turns the request into the start page: the entry moves to "Start"; the fields
  // "Back", "Cancel", "Submit", "Default" and "Action" go; "Cache" = "Yes" and "Action" =
  // "Start" are added as query fields. Other fields stay.
  void forceLogin(CGIEnvironment& request);

  // The page road of the resolved action: the frame document "ldamain.htm", the handler's
  // command, and the page on standard output. IExceptions pass to the caller.
  void run(CGIEnvironment& request, HTMLTestConfig& testConfig);

 private:
  int index_;
};

// Sets the global page token "CacheHeader" to the no-cache header lines.
void noCacheHeader();
