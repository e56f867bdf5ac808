// The entry pages: the start page (the application's frame set), the substitution and
// file pages that render a named template, the help page, and the introduction and
// overview pages. Each implements only defaultMethod and adds one page document of its
// own to the page the main program writes; "Submit" raises the root's error.
//
// Every template name that comes from the request stays inside the template directory:
// the substitution and file pages keep only the file name, and the help and overview
// pages refuse absolute names, names with ":" and names with a ".." part.
#pragma once

#include <string>

#include "cmd_handler.h"
#include "status.h"

// The request field's value; raises LDACmdMissingParam naming the field and the action
// when it is empty.
std::string getFilename(const std::string& field, const std::string& action,
                        const CGIEnvironment& request);

class LDAStartPage : public LDACMDHD {
 public:
  using LDACMDHD::LDACMDHD;
  std::string asDebugInfo() const override { return "LDAStartPage"; }
  // "frameset.htm" with "Action" ("Intro" for a signed-on user, else "Login") and
  // "HostName", and "ForcedStatus" (the query that hands a message forced by the
  // credential gate on to the main frame); the frame set goes without the no-cache
  // header lines.
  void defaultMethod(LDADoc& document, const std::string& token) override;
};

class LDASubstitute : public LDACMDHD {
 public:
  using LDACMDHD::LDACMDHD;
  std::string asDebugInfo() const override { return "LDASubstitute"; }
  // The template named by "Template" (its file name only), with each field named by a
  // "Sub" value as a page value, as request text (escaped wherever it lands).
  void defaultMethod(LDADoc& document, const std::string& token) override;
};

class LDAHelp : public LDACMDHD {
 public:
  using LDACMDHD::LDACMDHD;
  std::string asDebugInfo() const override { return "LDAHelp"; }
  // The help frame "helpFile" with links to the heading, contents and topic pages.
  void defaultMethod(LDADoc& document, const std::string& token) override;
};

class LDAFile : public LDACMDHD {
 public:
  using LDACMDHD::LDACMDHD;
  std::string asDebugInfo() const override { return "LDAFile"; }
  // The template named by "File" (its file name only).
  void defaultMethod(LDADoc& document, const std::string& token) override;
};

// The base of the introduction and overview pages.
class OverviewCMDHD : public LDACMDHD {
 public:
  OverviewCMDHD(CGIEnvironment& request, std::string pageTemplate, std::string otherTaskSelections,
                std::string pageId, LDAStatus::Target target);
  std::string asDebugInfo() const override { return "OverviewCMDHD"; }
  void defaultMethod(LDADoc& document, const std::string& token) override;

 protected:
  // Steps 1, 2 and 6 to 8 of every such page; the introduction's checks run between.
  void buildPage(LDADoc& document, const std::string& token, bool introduction);
  // The administrator's introduction: the database, its suffixes and the server's role
  // as a status message; a model error goes into the block.
  void introductionStatus(LDAStatus& status);

  std::string pageTemplate_;
  std::string otherTaskSelections_;
  std::string pageId_;
  LDAStatus::Target target_;
};

class LDAIntroPage : public OverviewCMDHD {
 public:
  explicit LDAIntroPage(CGIEnvironment& request);
  std::string asDebugInfo() const override { return "LDAIntroPage"; }
  void defaultMethod(LDADoc& document, const std::string& token) override;
};

class LDAIntroAfterLogin : public OverviewCMDHD {
 public:
  explicit LDAIntroAfterLogin(CGIEnvironment& request);
  std::string asDebugInfo() const override { return "LDAIntroAfterLogin"; }
  void defaultMethod(LDADoc& document, const std::string& token) override;
};

class LDAOverviewCMDHD : public OverviewCMDHD {
 public:
  explicit LDAOverviewCMDHD(CGIEnvironment& request);
  std::string asDebugInfo() const override { return "LDAOverviewCMDHD"; }
  // The page "Main" with the navigation part "Tasks" and the page id "Id".
  void defaultMethod(LDADoc& document, const std::string& token) override;
};

// True when a template name from a request stays inside the template tree: relative (no
// leading "/" or "\"), no ":", and no ".." part between "/" or "\".
bool staysInTemplateTree(const std::string& name);
// The file name part of a name: "\" read as "/", everything up to the last "/" dropped.
std::string templateFileName(std::string name);
