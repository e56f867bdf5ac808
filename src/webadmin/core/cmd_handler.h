// The root of dirweb's request handlers. A handler is made for one request by its row of
// the action table (action_table.h), keeps a reference to the request, and is driven
// through command(), which looks at the button fields and calls exactly one of back,
// cancel, submit or defaultMethod (the first display of a page). Subclasses fill the
// page document in those operations.
//
// Every operation takes the page document and the insertion token, the name under which
// page parts go into the document ("LDA_TEMPLATE_HERE" from the main program).
//
// Failure: the root's defaultMethod and submit, and back without a back handler, raise an
// IException (error id 0); nothing here catches what a called operation raises.
#pragma once

#include <string>

#include "cgi_environment.h"
#include "lda_doc.h"
#include "value_base.h"

// The insertion token of the frame template "ldamain.htm".
inline constexpr const char* kTemplateHereToken = "LDA_TEMPLATE_HERE";
// The header lines that keep a page out of caches (global page token "CacheHeader").
inline constexpr const char* kNoCacheHeader = "Pragma: no-cache\nExpires: 0\n";
inline constexpr const char* kCacheHeaderToken = "CacheHeader";

// Adds a text value (an HTMLString) under the name to a page document.
void addTextValue(HTMLData& document, const std::string& name, const std::string& value);

class LDACMDHD : public ValueBase {
 public:
  // Keeps the request (not owned); no back handler.
  explicit LDACMDHD(CGIEnvironment& request);
  // Releases nothing: the back handler belongs to whoever set it.
  ~LDACMDHD() override;
  LDACMDHD(const LDACMDHD&) = delete;
  LDACMDHD& operator=(const LDACMDHD&) = delete;

  std::string asDebugInfo() const override { return "LDACMDHD"; }

  // Dispatch on the button fields: "Back", then "Cancel", then "Submit" (present with any
  // value; each is removed), else the "Default" field's value compared exactly with the
  // same three names when none was present ("Default" is removed whenever it is set),
  // else defaultMethod.
  virtual void command(LDADoc& document, const std::string& token);
  // Raise "\"defaultMethod()\" undefined." and "\"submit()\" undefined.".
  virtual void defaultMethod(LDADoc& document, const std::string& token);
  virtual void submit(LDADoc& document, const std::string& token);
  // Hands the request to the back handler's command; "\"back()\" handler class
  // undefined." without one.
  virtual void back(LDADoc& document, const std::string& token);
  // Replaces the request's fields by the query of "CancelURL" (blanks read as "&") and
  // dispatches again.
  virtual void cancel(LDADoc& document, const std::string& token);
  // Header work a handler asks of itself ("SetCookie", "ClearCookie"); nothing here.
  virtual void processHeader(LDADoc& document, const std::string& request);

  CGIEnvironment& request() const { return request_; }

 protected:
  CGIEnvironment& request_;
  LDACMDHD* backHandler_ = nullptr;
};
