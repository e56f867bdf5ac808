/*
 * Turns a request's button fields into one virtual call on its handler and supplies the fallback
 * operations that subclasses override. The request is the state shared along the way: command
 * consumes the button fields before it calls anything, back passes control to another handler's
 * command, and cancel swaps the fields and re-enters command on the same object. One request can
 * therefore go through several dispatches.
 */
#include "cmd_handler.h"

#include <algorithm>

#include "exception.h"
#include "web_trace.h"

void addTextValue(HTMLData& document, const std::string& name, const std::string& value) {
  const HTMLString text(name, value);
  document.add(&text);
}

LDACMDHD::LDACMDHD(CGIEnvironment& request) : request_(request) {}

LDACMDHD::~LDACMDHD() = default;

namespace {

// Whether the field is in the request (POST or query, any value); removes it when it is.
bool takeField(CGIEnvironment& request, const std::string& name) {
  std::vector<std::string> values;
  request.value(name, values);
  if (values.empty()) return false;
  request.remove(name);
  return true;
}

}  // namespace

void LDACMDHD::command(LDADoc& document, const std::string& token) {
  webtrace::Scope scope("LDACMDHD::command(LDADoc&,const IString&)");
  const std::string defaultButton = request_.value("Default");
  // All three are taken even though one wins: with "Back" and "Submit" both sent, back runs, and a
  // back handler on the same request no longer finds "Submit" to act on.
  bool back = takeField(request_, "Back");
  bool cancel = takeField(request_, "Cancel");
  bool submit = takeField(request_, "Submit");
  if (!defaultButton.empty()) {
    request_.remove("Default");
    // A real button outranks the default: "Cancel" with Default=Submit cancels. An unlisted name
    // leaves all three flags false and ends in defaultMethod.
    if (!back && !cancel && !submit) {
      if (defaultButton == "Back") {
        back = true;
      } else if (defaultButton == "Cancel") {
        cancel = true;
      } else if (defaultButton == "Submit") {
        submit = true;
      }
    }
  }
  if (back) {
    this->back(document, token);
  } else if (cancel) {
    this->cancel(document, token);
  } else if (submit) {
    this->submit(document, token);
  } else {
    defaultMethod(document, token);
  }
}

void LDACMDHD::defaultMethod(LDADoc&, const std::string&) {
  webtrace::Scope scope("LDACMDHD::defaultMethod(LDADoc&,const IString&)");
  LDA_THROW(IException("\"defaultMethod()\" undefined."),
            "LDACMDHD::defaultMethod(LDADoc&,const IString&)");
}

void LDACMDHD::submit(LDADoc&, const std::string&) {
  webtrace::Scope scope("LDACMDHD::submit(LDADoc&,const IString&)");
  LDA_THROW(IException("\"submit()\" undefined."), "LDACMDHD::submit(LDADoc&,const IString&)");
}

void LDACMDHD::back(LDADoc& document, const std::string& token) {
  webtrace::Scope scope("LDACMDHD::back(LDADoc&,const IString&)");
  if (backHandler_ == nullptr) {
    LDA_THROW(IException("\"back()\" handler class undefined."),
              "LDACMDHD::back(LDADoc&,const IString&)");
  }
  request_.remove("Back");
  backHandler_->command(document, token);
}

void LDACMDHD::cancel(LDADoc& document, const std::string& token) {
  webtrace::Scope scope("LDACMDHD::cancel(LDADoc&,const IString&)");
  request_.remove("Back");
  request_.remove("Cancel");
  request_.remove("Submit");
  std::string url = request_.value("CancelURL");
  // "Action=Start Default=Back" becomes "Action=Start&Default=Back". The new "Action" selects no
  // other handler, since command runs again on this object.
  std::replace(url.begin(), url.end(), ' ', '&');
  CGIEnvironment fresh("", url);
  request_.replaceFields(fresh);
  command(document, token);
}

void LDACMDHD::processHeader(LDADoc&, const std::string&) {}
