// The status block of every administration page: an applet element "Status" whose
// parameters carry the page's current message and its severity, the page id, the help
// links, the server's run state and host name, and the address of srvweb's data. The
// frame templates place it; a small script of ours in those templates reads the
// parameters and shows them as HTML, since browsers no longer run applets.
//
// The block shows one message: whatever was set last (the constructor's, then the
// request's forced one from Initialize, then the handler's).
#pragma once

#include <optional>
#include <string>

#include "cgi_environment.h"
#include "exception.h"
#include "html_data.h"

// The message number a "forceStatusMsg" value stands for, when it is one of the messages
// one page may pass on to the next (the credential gate's "log on as the administrator").
std::optional<int> forcedMessageNumber(const std::string& value);
// The message number the credential gate passes on.
inline constexpr int kForcedLogonMessage = 94;

class LDAStatus : public HTMLApplet {
 public:
  // The weight of a message, sent to the page as its decimal text.
  enum Severity : unsigned char { none = 0, information = 1, warning = 2, error = 3 };
  // 1 makes a managed page's other-task-selections part carry the request's "EntryDN".
  using Target = unsigned char;

  // The action table's block: message 9 of "libhtml.cat" with severity 0, and a help link
  // for each topic that is not empty (field help, help topics, help index).
  LDAStatus(const std::string& pageId, Target target, const std::string& fieldHelpTopic,
            const std::string& helpTopicsTopic, const std::string& helpIndexTopic);
  // The exception's text with severity 3.
  LDAStatus(const std::string& pageId, const IException& exception, Target target);
  // That message (a catalogue text or any other) with that severity.
  LDAStatus(const std::string& pageId, const std::string& message, Severity severity,
            Target target);

  std::string endString() const override { return "</applet>"; }
  // What a parent document keeps: a plain applet with the same name and parameters.
  HTMLData* clone() const override;
  std::string asDebugInfo() const override { return "LDAStatus"; }

  virtual void add(const std::string& message, Severity severity);
  virtual void add(const IException& exception);
  // Tells the page to reload its navigation ("globalpropertieschanged") and keeps the
  // page out of caches.
  virtual void ReloadNavMenu();
  virtual void SetTitle(const std::string& title);
  virtual void SetFieldHelpUrl(const std::string& url);
  virtual void SetHelpTopicsUrl(const std::string& url);
  virtual void SetHelpIndexUrl(const std::string& url);
  virtual Target getTarget() const { return target_; }
  virtual std::string getObjectId() const { return pageId_; }
  // Fills the block from the request: "Refresh", "forceStatusMsg", "forceStatusSeverity",
  // then the run state and host name ("subtitle") and "mapFile". A forced message is a
  // message number of "dirweb.cat" from a fixed list (forcedMessageNumber): the block
  // shows that message's own text; any other value is ignored, so no request text ever
  // becomes a status message. Never fails on a model error.
  virtual void Initialize(CGIEnvironment& request);

  // The severity of the message set last by a constructor or add (not by Initialize).
  Severity currentSeverity() const { return severity_; }
  // The value of one parameter, "" when it is not set (tests and pages).
  std::string parameter(const std::string& name) const;
  // True when the parameter is set.
  bool hasParameter(const std::string& name) const;

  // The help link of a topic: "" for "NO_HELP" or when help is not installed, else
  // "/ldap/<help locale>/help/<topic>". Topics are the pages' own names, never request text.
  static std::string helpLink(const std::string& topic);
  // LANG, or "enus1252" when it is empty.
  static std::string helpLocale();
  // Whether "../<help locale>" is a directory (from the CGI directory); asked once.
  static bool helpAvailable();
  // Forgets the kept answer of helpAvailable (tests).
  static void resetForTesting();

 private:
  void setCorvaneParams(const std::string& message, const std::string& severity);

  Severity severity_ = none;
  Target target_ = 0;
  std::string pageId_;
};
