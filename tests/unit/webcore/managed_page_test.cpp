// The managed-page base: the two roads, the precondition notices, the error part, and the
// copies between request, page and entry, on the srvadmin double and a configuration file
// in a temporary home (the entry's road is the configuration file).
#include "managed_page.h"

#include <unistd.h>

#include <filesystem>
#include <functional>

#include "../support/temp_dir.h"
#include "connection.h"
#include "web_trace.h"
#include "webcore_fixture.h"

namespace fs = std::filesystem;

namespace {

// The tests count on the sample configuration not holding this entry: the first read must find it
// absent, so that the change has something to add.
constexpr const char* kEntryDN = "cn=Page Test, cn=Configuration";

// A settings page over one optional configuration entry; what its steps did is noted.
class TestPage : public LDAManageCMDHD {
 public:
  // The sub-task decides where an error is shown. With a subTask template the error part takes the
  // sub-task's place and the work area stays; with the default empty one there is no sub-task and
  // the error part takes the work area.
  TestPage(CGIEnvironment& request, std::string subTask = "")
      : LDAManageCMDHD(request, LDAStatus("test_page", 0, "", "", ""), "lda_ap.htm", "lda_msg.htm",
                       "Test", subTask, subTask.empty() ? "" : "Sub", "ldathead.htm",
                       "lda__ma.htm") {
    // The entry is kept in the configuration file, and it may be missing: a read that does not
    // find it still succeeds, and the next change creates it.
    entry_ = std::make_unique<LDAWellKnownDirEntry>(kEntryDN, LDADirEntry::overConfigurationFile,
                                                    LDADirEntry::createdWhenAbsent, "top");
  }
  // The count goes up before the throw, so a prompt that fails is still counted as run.
  void prompt() override {
    ++prompts;
    if (throwInPrompt) throw LDAPError(43);
  }
  // With needServer left false the precondition holds whatever run state the double has; set to
  // true, the answer follows that state.
  bool preConditionsMet() override { return !needServer || serverIsRunning(); }
  // Without the throw the base decides, and the base refuses the submission. The tests need both
  // outcomes: an error from the model and a plain refusal.
  bool isValid(LDADoc& document, const std::string& token) override {
    if (throwInIsValid) throw LDAPError(43);
    return LDAManageCMDHD::isValid(document, token);
  }
  // Throws before the base's own step runs, so requestProcessedSuccessfully() meets the error
  // while the change is being made.
  bool backingStoreEntriesSuccessfullyAdded() override {
    if (throwInChange) throw LDAPError(43);
    return LDAManageCMDHD::backingStoreEntriesSuccessfullyAdded();
  }
  LDAWellKnownDirEntry& entry() { return *entry_; }
  // Turns the next requestProcessedSuccessfully() into a deletion of the entry.
  void requestDeletion() { deleteRequested_ = true; }

  int prompts = 0;
  bool needServer = false;
  bool throwInPrompt = false;
  bool throwInIsValid = false;
  bool throwInChange = false;
};

class ManagedPage : public SampleConfigHomeTest {};

std::string templateOf(const LDADoc* document) {
  return document == nullptr ? "<none>" : document->templateName();
}

TEST_F(ManagedPage, FirstDisplayShowsItsPartsAndPromptsOnce) {
  // The first argument is the POST body, the second the query string. The encoded CancelURL must
  // reach the work area as "Action=Intro", while the Task field must lose against the title given
  // to the constructor.
  CGIEnvironment request("", "CancelURL=Action%3DIntro&Task=ignored");
  TestPage page(request);
  LDADoc document("", "");
  page.command(document, kTemplateHereToken);
  EXPECT_EQ(page.prompts, 1);
  EXPECT_EQ(templateOf(page.workAreaDocument()), "lda_msg.htm");
  EXPECT_EQ(templateOf(page.taskSelectionsDocument()), "lda_ap.htm");
  EXPECT_EQ(valueOf(*page.frameDocument(), "Task"), "Test");  // the constructor's title wins
  EXPECT_EQ(valueOf(*page.workAreaDocument(), "CancelURL"), "Action=Intro");
  EXPECT_EQ(valueOf(*page.otherTaskSelectionsDocument(), "ObjectId"), "test_page");
  EXPECT_NE(page.otherTaskSelectionsDocument()->child("RTasksHeading"), nullptr);
  EXPECT_NE(document.child(kTemplateHereToken), nullptr);
  EXPECT_NE(document.child(kTemplateHereToken)->child("Status"), nullptr);
}

TEST_F(ManagedPage, FailedPreconditionLeavesOnlyTheNotice) {
  srvadmin_double::state().run_state = SLAPD_STOPPED;
  CGIEnvironment request("", "");
  // A sub-task is given on purpose: the null sub-task document expected below then shows that the
  // failed precondition removed it, not that there never was one.
  TestPage page(request, "lda_msg.htm");
  page.needServer = true;
  LDADoc document("", "");
  page.command(document, kTemplateHereToken);
  EXPECT_EQ(page.prompts, 1);  // prompt still runs
  EXPECT_TRUE(page.preConditionsFailed());
  EXPECT_EQ(templateOf(page.workAreaDocument()), "ldasneed.htm");
  EXPECT_EQ(page.taskSelectionsDocument(), nullptr);
  EXPECT_EQ(page.subTaskDocument(), nullptr);
  EXPECT_EQ(page.status().parameter("message"), HTMLMessageText(43, "ldam.cat"));
  EXPECT_EQ(page.status().currentSeverity(), LDAStatus::warning);
}

TEST_F(ManagedPage, ModelErrorsGoToTheErrorPart) {
  {
    // Submit in the request selects the road through isValid(). The second block below sends an
    // empty request and so goes straight to prompt().
    CGIEnvironment request("Submit=1", "");
    TestPage page(request, "lda_msg.htm");
    page.throwInIsValid = true;
    LDADoc document("", "");
    page.command(document, kTemplateHereToken);
    EXPECT_TRUE(page.failed());
    // Here the page has a sub-task, so the error template replaces that part and the work area
    // template is untouched.
    EXPECT_EQ(page.subTaskTemplate(), "lda_err.htm");
    EXPECT_EQ(page.workAreaTemplate(), "lda_msg.htm");
    EXPECT_EQ(page.status().parameter("severity"), "3");
    EXPECT_EQ(page.status().parameter("message"), LDAPError(43).text());
  }
  {
    CGIEnvironment request("", "");
    TestPage page(request);
    page.throwInPrompt = true;
    LDADoc document("", "");
    page.command(document, kTemplateHereToken);
    EXPECT_EQ(page.workAreaTemplate(), "lda_err.htm");
  }
  {
    // The base's isValid refuses; the page is shown again with its message.
    CGIEnvironment request("Submit=1", "");
    TestPage page(request);
    LDADoc document("", "");
    page.command(document, kTemplateHereToken);
    EXPECT_EQ(page.prompts, 1);
    // The messages are nested: text 191 is inserted into message 4.
    EXPECT_EQ(page.status().parameter("message"),
              HTMLMessageText(4, "dirweb.cat", HTMLMessageText(191, "dirweb.cat")));
  }
}

TEST_F(ManagedPage, MandatoryValuesAndRequestToEntryCopies) {
  // A plus sign decodes to a blank, so Blank holds three blanks and Number holds " 42 ". A value
  // of blanks counts as not present, just like the field Absent that the request does not carry.
  CGIEnvironment request("Blank=+++&Set=x&Mode=on&Number=+42+", "");
  TestPage page(request);
  EXPECT_TRUE(page.mandatoryValueNotPresent("Blank", 46, "dirweb.cat"));
  EXPECT_TRUE(page.mandatoryValueNotPresent("Absent", 46, "dirweb.cat"));
  EXPECT_FALSE(page.mandatoryValueNotPresent("Set", 46, "dirweb.cat"));

  // One row is one copy from request to entry, run later by the loop. Rows write to different
  // attributes, a1 to a5, so no row can pass on a value another one left. In the last row Set
  // holds "x", which is neither "on" nor "off", and the second value, FALSE, is stored.
  struct Case {
    const char* intent;
    std::function<void()> copy;
    const char* attribute;
    const char* value;
  } cases[] = {
      {"empty field takes the fallback", [&] { page.setPListValueToDirEntry("Blank", "a1", "0"); },
       "a1", "0"},
      {"empty field, empty fallback", [&] { page.setPListValueToDirEntry("Absent", "a2", ""); },
       "a2", ""},
      {"mapped int: page value gives the number",
       [&] { page.setMappedIntPListValueToDirEntry("Mode", "a3", "on", 7, "", "Number"); }, "a3",
       "7"},
      {"mapped int: else the second field, stripped",
       [&] { page.setMappedIntPListValueToDirEntry("Mode", "a4", "off", 7, "", "Number"); }, "a4",
       "42"},
      {"mapped pair: neither page value gives B",
       [&] { page.setMappedPairPListValueToDirEntry("Set", "a5", "TRUE", "FALSE", "on", "off"); },
       "a5", "FALSE"},
  };
  for (const Case& c : cases) {
    c.copy();
    // No row expects this start value. Were it left standing, the a2 row, which expects an empty
    // string, would fail and not pass by accident.
    std::string value = "<unset>";
    page.entry().get_set_attribute(c.attribute).get_value(value, 1);
    EXPECT_EQ(value, c.value) << c.intent;
  }
}

// An optional entry that is missing reads as "to be created"; the change then adds it,
// and reading it back finds it.
TEST_F(ManagedPage, MissingOptionalEntryIsCreatedByTheChange) {
  CGIEnvironment request("Description=made+by+the+page", "");
  TestPage page(request);
  // The order matters: the read comes first and finds the entry missing, the request value is then
  // copied into it, and the change adds it to the file.
  ASSERT_TRUE(page.dataRetrievedFromBackingStore());
  EXPECT_FALSE(page.entryExists());
  page.setPListValueToDirEntry("Description", "description", "");
  ASSERT_TRUE(page.requestProcessedSuccessfully()) << page.status().parameter("message");
  EXPECT_TRUE(page.entryExists());
  EXPECT_EQ(page.entry().get_attribute_value("description"), "made by the page");

  // Page values from the entry.
  LDADoc document("", "");
  // command() is not called in this test, so buildDoc() has to make the documents before the
  // setters below can put values into them.
  page.buildDoc(document, kTemplateHereToken);
  page.setDocValueFromDirEntry("Shown", "description", "fallback");
  page.setDocValueFromDirEntry("Missing", "seeAlso", "fallback");
  // The value to compare with has a blank at both ends, yet it matches the stored "made by the
  // page", so Pair becomes "A".
  page.setMappedPairDocValueFromDirEntry("Pair", "description", " made by the page ", "x", "A",
                                         "B");
  EXPECT_EQ(valueOf(*page.workAreaDocument(), "Shown"), "made by the page");
  EXPECT_EQ(valueOf(*page.workAreaDocument(), "Missing"), "fallback");
  EXPECT_EQ(valueOf(*page.workAreaDocument(), "Pair"), "A");
  // This setter takes no fallback for a missing attribute: seeAlso is not in the entry, and the
  // call throws where setDocValueFromDirEntry() above used its fallback.
  EXPECT_THROW(page.setMappedIntDocValueFromDirEntry("Int", "seeAlso", 1, "a", "b"), IException);

  // Deleting it.
  page.requestDeletion();
  EXPECT_TRUE(page.requestProcessedSuccessfully());
  EXPECT_FALSE(page.entryExists());
}

// A model error while the change is made goes to the status and, only while the trace is
// on, to the trace: standard output is the CGI response and never carries it.
TEST_F(ManagedPage, ProcessingErrorReachesTheTraceNotTheResponse) {
  for (bool traced : {false, true}) {
    CGIEnvironment request("Description=x", "");
    TestPage page(request);
    ASSERT_TRUE(page.dataRetrievedFromBackingStore());
    page.throwInChange = true;
    webtrace::setEnabled(traced);
    testing::internal::CaptureStdout();
    const bool done = page.requestProcessedSuccessfully();
    // The switch is global, so it is turned off before the checks and cannot stay on for a later
    // test.
    webtrace::setEnabled(false);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(done);
    EXPECT_EQ(page.status().parameter("message"), LDAPError(43).text());
    // One comparison serves both rounds: the text must be found in the captured output when traced
    // is true and must be missing when it is false.
    EXPECT_EQ(out.find("Exception = ") != std::string::npos, traced) << out;
  }
}

}  // namespace
