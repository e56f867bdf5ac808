/*
 * Carries a task page request from the button pressed to the finished page. The kind of request is
 * worked out first, then serve asks isReady, which either lets the prompt or the submission go on
 * or settles the running, ended or blocked page itself. A submission validates the form, starts
 * the task and asks isReady again, so the same answer already shows the running task. When the
 * page is built, the task's state is read once more to choose the matching values. The task object
 * is the shared state throughout, and a start is made under the tasks lock.
 */
#include "task_pages.h"

#include <iostream>
#include <optional>

#include "handler_factories.h"
#include "message_text.h"
#include "server.h"
#include "web_trace.h"
#include "wellknown.h"

namespace {

// Serves both as the height of the list and as the limit above which the last line is selected.
constexpr unsigned kOutputRows = 12;
constexpr std::size_t kFirstLineWidth = 73;
constexpr std::size_t kEmptyListWidth = 72;

// Removes blanks and tabs but leaves line ends, so the output list has to test for those itself. A
// text of blanks only becomes empty.
std::string strippedText(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return std::string();
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

std::string yesNo(bool flag) { return flag ? "Yes" : "No"; }

std::string repeated(const std::string& text, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += text;
  return out;
}

HTMLMessageText dirwebText(unsigned number, const std::optional<std::string>& s1 = {}) {
  return HTMLMessageText(number, "dirweb.cat", s1);
}

}  // namespace

// ---- construction and dispatch -------------------------------------------------------------

LDALongRunTaskCMDHD::LDALongRunTaskCMDHD(CGIEnvironment& request, const std::string& actionName,
                                         const std::string& workArea, const LDAStatus& status,
                                         const std::string& otherTaskSelections,
                                         LDALongRunningTask* task,
                                         const std::string& workAreaTitle,
                                         const std::string& subTask,
                                         const std::string& subTaskTitle)
    : LDAManageCMDHD(request, status, "lda_ap.htm", workArea, workAreaTitle, subTask,
                     subTaskTitle, otherTaskSelections, "lda__ma.htm"),
      actionName_(actionName),
      task_(task) {}

LDALongRunTaskCMDHD::~LDALongRunTaskCMDHD() = default;

void LDALongRunTaskCMDHD::command(LDADoc& document, const std::string& token) {
  webtrace::Scope scope("LDALongRunTaskCMDHD::command(LDADoc&,const IString&)");
  // Has to come before the dispatch, because the handlers it calls reach isReady, which decides by
  // howInvoked_.
  determineHowInvoked();
  LDACMDHD::command(document, token);
}

// The first match wins, so a request with both Refresh and Submit counts as a refresh. A field
// counts as present even when its value is empty, and a request with none of these names is a
// plain link.
void LDALongRunTaskCMDHD::determineHowInvoked() {
  const auto present = [this](const char* name) {
    std::vector<std::string> values;
    request_.value(name, values);
    return !values.empty();
  };
  howInvoked_ = "Link";
  defaultValue_.clear();
  if (present("millisecs") || present("Refresh")) {
    howInvoked_ = "Refresh";
  } else if (present("ClearResults")) {
    howInvoked_ = "ClearResults";
  } else if (present("ClearResultsAndRestart")) {
    howInvoked_ = "ClearResultsAndRestart";
  } else if (present("Cancel")) {
    howInvoked_ = "Cancel";
  } else if (present("Submit")) {
    howInvoked_ = "Submit";
  } else if (present("Default")) {
    howInvoked_ = "Default";
    // The value is kept because a default button with the value ClearResults is treated like the
    // ClearResults button itself.
    defaultValue_ = request_.value("Default");
  }
}

void LDALongRunTaskCMDHD::defaultMethod(LDADoc& document, const std::string& token) {
  serve(document, token, false);
}

void LDALongRunTaskCMDHD::submit(LDADoc& document, const std::string& token) {
  serve(document, token, true);
}

// A "Cancel" never starts a task: on a ready task it shows the prompt again.
void LDALongRunTaskCMDHD::cancel(LDADoc& document, const std::string& token) {
  serve(document, token, false);
}

void LDALongRunTaskCMDHD::serve(LDADoc& document, const std::string& token, bool submitting) {
  webtrace::Scope scope("LDALongRunTaskCMDHD::serve(LDADoc&,const IString&)");
  {
    // A start looks at the other tasks and starts its runner under one lock; its own
    // state is read again under it, since another request may have started it meanwhile.
    std::optional<lda::taskstate::TasksLock> lock;
    if (submitting) {
      // Held until the inner block ends, which covers the check and the start. It is released
      // before the page is built or the restart handler takes over. Requests that start nothing do
      // not take it.
      lock.emplace(LDAProxy::home() + "/etc");
      task_->refresh_state();
    }
    try {
      getEssentials();
      if (isReady()) {
        if (submitting) {
          verifiedReadySubmit(document, token);
        } else {
          verifiedReadyDefaultMethod(document, token);
        }
      }
    } catch (LDAException& exception) {
      stdError(exception);
    }
  }
  // Set by isReady after results were cleared with a restart wanted. The restart handler then
  // writes the whole answer, so this page must not be built as well.
  if (restartAfterwards_) {
    handOverToRestart(document, token);
  } else if (buildPage_) {
    buildDoc(document, token);
  }
}

std::string LDALongRunTaskCMDHD::endedWellMessage() { return dirwebText(109); }

// Gives the same request and document to the restart handler, which lives only for this call.
void LDALongRunTaskCMDHD::handOverToRestart(LDADoc& document, const std::string& token) {
  std::unique_ptr<LDACMDHD> restart(PtrLDASvrRestartInitCMDHD(request_));
  restart->command(document, token);
}

// ---- the page state -----------------------------------------------------------------------

void LDALongRunTaskCMDHD::setTaskRunningTemplates() {
  frameTemplate_ = "auto_refresh.htm";
  workAreaTemplate_ = "TaskRunning.htm";
}

// True means the task may be started now. Otherwise the templates and messages for the page have
// been set already, so callers just stop. It is not a mere query: it can cancel the task or clear
// its results, depending on howInvoked_.
bool LDALongRunTaskCMDHD::isReady() {
  try {
    const unsigned char state = task_->get_state();
    if (task_->is_active()) {
      // The refusal is tested first, so cancel is never called on a task that does not allow it;
      // the page goes on showing the running task.
      if (howInvoked_ == "Cancel" && !task_->is_cancelable()) {
        setTaskRunningTemplates();
        status_.add(dirwebText(215), LDAStatus::warning);
      } else if (howInvoked_ == "Cancel") {
        task_->cancel();
        status_.add(dirwebText(106), LDAStatus::warning);
        if (task_->is_active()) {
          setTaskRunningTemplates();  // the runner is still ending the program
        } else {
          workAreaTemplate_ = "TaskEnded.htm";
        }
      } else {
        setTaskRunningTemplates();
        status_.add(dirwebText(123), LDAStatus::information);
      }
      return false;
    }
    if (state == 5 || state == 0) {
      const bool clear =
          howInvoked_ == "ClearResults" || (howInvoked_ == "Default" && defaultValue_ == "ClearResults");
      if (clear || howInvoked_ == "ClearResultsAndRestart") {
        const bool andRestart = !clear;
        const unsigned char after = task_->clear_results();
        // Reset before isReady is called again, so the second pass cannot clear once more and the
        // recursion ends. If clearing failed, the ended page that stays is treated as one opened
        // by a link, without restart advice.
        howInvoked_ = "Link";
        if (andRestart && after == 1) {
          restartAfterwards_ = true;
          return false;
        }
        if (after == 1) return isReady();
        // Not cleared (no record, or its run lock is held): the ended page stays.
      }
      workAreaTemplate_ = "TaskEnded.htm";
      // State 0 is reported as an error without looking at the exit code; only state 5 is split
      // into cancelled, ended well and failed.
      if (state == 0) {
        status_.add(dirwebText(107), LDAStatus::error);
      } else if (task_->was_canceled()) {
        status_.add(dirwebText(106), LDAStatus::warning);
        if (howInvoked_ != "Link") howInvoked_ = "Cancel";
      } else if (task_->get_exit_code() == 0) {
        status_.add(endedWellMessage(), LDAStatus::information);
      } else {
        status_.add(dirwebText(108), LDAStatus::error);
      }
      return false;
    }
    // The page's own conditions come before the search for a blocking task, so an unmet condition
    // is what the user sees when both apply.
    if (!preConditionsMet()) {
      preConditionsFailed_ = true;
    } else if (task_->has_blocker()) {
      workAreaTemplate_ = "TaskBlocked.htm";
      status_.add(dirwebText(110), LDAStatus::warning);
    } else {
      return true;
    }
  } catch (LDAException& exception) {
    stdError(exception);
  }
  return false;
}

void LDALongRunTaskCMDHD::verifiedReadyDefaultMethod(LDADoc&, const std::string&) {
  if (dataRetrievedFromBackingStore()) setPromptMsg();
}

void LDALongRunTaskCMDHD::verifiedReadySubmit(LDADoc&, const std::string&) {
  // Each step runs only if the one before succeeded, so nothing is started from a form that was
  // refused.
  if (dataRetrievedFromBackingStore() && validRequestDataRetrievedFromPlist() &&
      requestProcessedSuccessfully()) {
    task_->refresh_state();
    // Reached when the request was carried out without a task taking over. The state is read
    // afresh, and success is claimed only if the task is still ready to start.
    if (isReady()) setProcessedSuccessfullyMsg();
  }
}

bool LDALongRunTaskCMDHD::requestProcessedSuccessfully() {
  try {
    task_->run();
  } catch (LDAException& exception) {
    // The page says what failed; nothing claims success.
    std::cerr << "\nException thrown processing _pLongRunningTask->run();\n"
              << exception.text() << "\n";
    status_.add(exception);
    return false;
  }
  // After a start this is normally false, as the task is now active. Here false means that the
  // page has been settled, not that the start failed.
  return isReady();
}

// ---- page values ---------------------------------------------------------------------------

void LDALongRunTaskCMDHD::putValue(const std::string& name, const std::string& value) {
  // Does nothing without a work area, so the callers need no test of their own.
  if (workArea_) addTextValue(*workArea_, name, value);
}

std::string LDALongRunTaskCMDHD::field(const std::string& name) const {
  return strippedText(request_.value(name));
}

// Tests in the same order as isReady: active, ended, blocked, prompt. The order must stay the
// same, or the values would not fit the template chosen there.
void LDALongRunTaskCMDHD::putDocumentSubstitutionVariables() {
  const unsigned char state = task_->get_state();
  if (task_->is_active()) {
    putTaskRunningSubstitutionVariables();
  } else if (state == 5 || state == 0) {
    putTaskEndedSubstitutionVariables();
  } else if (task_->has_blocker()) {
    putTaskBlockedSubstitutionVariables();
  } else {
    putTaskPromptSubstitutionVariables();
  }
}

// Lengthens the pause between refreshes step by step: no value gives 2000, 2000 gives 3000, 9500
// gives 10500, and from 10000 on it stays as it is. Text that is not a number, or has ten or more
// digits, starts again at 2000, which also keeps stoul within range.
unsigned long LDALongRunTaskCMDHD::nextRefreshInterval(const std::string& millisecs) {
  unsigned long m = 0;
  if (!millisecs.empty() && millisecs.find_first_not_of("0123456789") == std::string::npos &&
      millisecs.size() < 10) {
    m = std::stoul(millisecs);
  }
  if (m == 0) return 2000;
  return m < 10000 ? m + 1000 : m;
}

void LDALongRunTaskCMDHD::putTaskRunningSubstitutionVariables() {
  putValue("TaskDescription", getTailoredTaskDescription());
  putValue("CancelAllowed", yesNo(task_->is_cancelable()));
  putValue("ActionName", actionName_);
  putValue("StartTime", task_->get_start_time_string());
  putValue("ElapsedTime", task_->get_elapsed_time_string());
  add_output_text_as_HTML_Select();
  putValue("CancelDangerous", yesNo(task_->cancel_is_dangerous()));
  if (frame_) {
    const unsigned long interval = nextRefreshInterval(request_.value("millisecs"));
    addTextValue(*frame_, "millisecs", std::to_string(interval));
    // Rounded up to whole seconds: 2000 gives 2 and 10500 gives 11, so the seconds are never
    // shorter than the milliseconds.
    addTextValue(*frame_, "RefreshSeconds", std::to_string((interval + 999) / 1000));
    addTextValue(*frame_, "Action", actionName_);
  }
}

void LDALongRunTaskCMDHD::putTaskEndedSubstitutionVariables() {
  putValue("HowInvoked", howInvoked_);
  putValue("ActionName", actionName_);
  putValue("TaskDescription", getTailoredTaskDescription());
  putValue("StartTime", task_->get_start_time_string());
  putValue("EndTime", task_->get_stop_time_string());
  add_output_text_as_HTML_Select();
  // Only a run that ended well changed anything a restart would bring in.
  const bool changed =
      task_->get_state() == 5 && !task_->was_canceled() && task_->get_exit_code() == 0;
  // The advice is left out for a plain link, so it appears when the user follows the task to its
  // end and not when the old result is opened later.
  const bool needed = task_->get_requires_restart_flag() && changed && howInvoked_ != "Link";
  putValue("RequiresRestart", yesNo(needed));
  // A stopped server is to be started, a running one restarted.
  bool running = true;
  if (needed) {
    try {
      running = LDAServer::theServer()->isRunning();
    } catch (const IException&) {
      running = true;  // the general advice: restart
    }
  }
  // When advice is needed exactly one of the two is Yes, otherwise both are No. The server is
  // asked only in the first case.
  putValue("RestartNeeded", yesNo(needed && running));
  putValue("StartNeeded", yesNo(needed && !running));
}

void LDALongRunTaskCMDHD::putTaskBlockedSubstitutionVariables() {
  putValue("BlockedBy", task_->get_blocker_id());
}

// The output as a list of 12 rows; the lines are escaped already. The options are
// written by the framework's own option element into one text node under the list:
// the page is copied node by node on its way into the frame, and a long output would
// otherwise be thousands of nodes.
void LDALongRunTaskCMDHD::add_output_text_as_HTML_Select() {
  if (!workArea_) return;
  std::string options;
  const auto addOption = [&options](std::size_t number, const std::string& text, bool selected) {
    const HTMLOption option("Option" + std::to_string(number), std::to_string(number), selected);
    options += option.beginString() + text + option.endString();
  };
  try {
    std::vector<std::string> lines;
    task_->get_output_text(lines);
    std::size_t first = 0;
    // Skips empty lines at the start of the output. The line ends need their own test because
    // strippedText leaves them.
    while (first < lines.size() && strippedText(lines[first]).find_first_not_of("\r\n") ==
                                       std::string::npos) {
      ++first;
    }
    // Output without any text still gives one option, of 72 hard blanks, so that the list does not
    // collapse.
    if (first == lines.size()) addOption(0, repeated("&nbsp;", kEmptyListWidth), false);
    for (std::size_t i = first; i < lines.size(); ++i) {
      std::string text = lines[i];
      if (i == first) {
        const auto end = text.find_last_not_of(" \t\r\n");
        text = end == std::string::npos ? std::string() : text.substr(0, end + 1);
        // Padding the first line gives the list a steady width: 40 characters get 33 hard blanks.
        // The length is that of the escaped text, so an escaped character counts with all its
        // letters.
        if (text.size() < kFirstLineWidth) text += repeated("&nbsp;", kFirstLineWidth - text.size());
      }
      // With more than 12 lines the last one is selected, so that the browser brings the newest
      // output into view; 12 or fewer fit and none is selected.
      const bool selected = lines.size() - first > kOutputRows && i + 1 == lines.size();
      addOption(i - first + 1, text, selected);
    }
  } catch (const IException& exception) {
    // A failure while reading is only logged; the list is still added with the options collected
    // so far, so the rest of the page survives.
    std::cerr << exception.text() << "\n";
  }
  HTMLSelect list("Messages", "Messages", kOutputRows, false);
  list.add(HTMLString("Options", options));
  workArea_->add(list);
}
