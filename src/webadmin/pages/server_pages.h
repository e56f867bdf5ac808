// The server pages: the general, performance and error-log properties, the status
// snapshot, the start and stop page, the restart confirmation, the restart itself and its
// polling and finish pages, and the two SSL pages (general settings and version 3
// ciphers). They read and write through LDAServer, LDASSL, LDAErrorLog and LDADatabase;
// start, stop and restart ask the server tasks whether another task blocks them.
//
// Every isValid here returns false, so a submission always shows the current values
// again with the messages it added. A submitted value outside a page's choices changes
// nothing (message 212 of "dirweb.cat"); numbers are read with an overflow check.
// Every form posts; request values reach the page only as escaped text; the key
// database password never reaches a page.
#pragma once

#include <memory>
#include <string>

#include "html_data.h"
#include "managed_page.h"
#include "ssl.h"

// The shared base of the property, status and SSL pages: host name and cancel address.
class LDASvrManageCMDHD : public LDAManageCMDHD {
 public:
  LDASvrManageCMDHD(CGIEnvironment& request, const std::string& workArea,
                    const std::string& workAreaTitle, const std::string& subTask,
                    const std::string& subTaskTitle, const LDAStatus& status);
  std::string asDebugInfo() const override { return "LDASvrManageCMDHD"; }
  void getEssentials() override;

 protected:
  std::string hostName_;
};

class LDASvrPropGeneralCMDHD : public LDASvrManageCMDHD {
 public:
  LDASvrPropGeneralCMDHD(CGIEnvironment& request, const LDAStatus& status);
  std::string asDebugInfo() const override { return "LDASvrPropGeneralCMDHD"; }
  bool isValid(LDADoc& document, const std::string& token) override;
  void getEssentials() override;
  void putEssentials(LDADoc& document, const std::string& token) override;

 private:
  std::string version_;
  std::string port_;
  std::string pwEncryption_;
};

class LDASvrPropPerformanceCMDHD : public LDASvrManageCMDHD {
 public:
  LDASvrPropPerformanceCMDHD(CGIEnvironment& request, const LDAStatus& status);
  std::string asDebugInfo() const override { return "LDASvrPropPerformanceCMDHD"; }
  bool isValid(LDADoc& document, const std::string& token) override;
  void getEssentials() override;
  void putEssentials(LDADoc& document, const std::string& token) override;

 private:
  // The limit from "No<kind>Limit" and "<kind>Limit"; message `bad` and no change on a
  // value that is not a number.
  unsigned limitFromRequest(const std::string& kind, unsigned current, unsigned bad);

  unsigned sizeLimit_ = 0;
  unsigned timeLimit_ = 0;
  std::string refusal_;  // the text of the last limit refused
  int dbConnections_ = 0;
};

class LDASvrPropLoggingCMDHD : public LDASvrManageCMDHD {
 public:
  LDASvrPropLoggingCMDHD(CGIEnvironment& request, const LDAStatus& status);
  std::string asDebugInfo() const override { return "LDASvrPropLoggingCMDHD"; }
  void prompt() override;
  bool isValid(LDADoc& document, const std::string& token) override;
  void putEssentials(LDADoc& document, const std::string& token) override;

 private:
  std::string path_;
  std::string level_;
};

class LDASvrStatGeneralCMDHD : public LDASvrManageCMDHD {
 public:
  LDASvrStatGeneralCMDHD(CGIEnvironment& request, const LDAStatus& status);
  std::string asDebugInfo() const override { return "LDASvrStatGeneralCMDHD"; }
  void prompt() override;
  void putEssentials(LDADoc& document, const std::string& token) override;

 private:
  std::string runStatus_ = "OFF";
  std::string currentTime_, startTime_, currentThreads_, threadsOnWrite_, connections_,
      totalConnections_, operationsInitiated_, operationsCompleted_, entriesSent_;
};

class LDASecSSLGeneralCMDHD : public LDASvrManageCMDHD {
 public:
  LDASecSSLGeneralCMDHD(CGIEnvironment& request, const LDAStatus& status);
  std::string asDebugInfo() const override { return "LDASecSSLGeneralCMDHD"; }
  void prompt() override;
  bool isValid(LDADoc& document, const std::string& token) override;
  void getEssentials() override;
  void putEssentials(LDADoc& document, const std::string& token) override;

  static const std::string _dummy_Password;

 private:
  bool startsWithSubmitted();
  bool supported_ = false;
  std::string sslStatus_;
  std::string clientAuth_;
  std::string securePort_;
  std::string kdbFilename_;
  std::string kdbLabel_;
  std::string kdbPassword_;
};

// One row of the cipher table: its check box and its description.
class LDAV3CipherRow : public HTMLContainerObject {
 public:
  LDAV3CipherRow(const std::string& formValue, bool checked, std::string description);
  HTMLContainerObject* clone() const override { return new LDAV3CipherRow(*this); }
  std::string asDebugInfo() const override { return "LDAV3CipherRow"; }

  HTMLInput checkBox;
  std::string description;
};

class LDASecSSLV3CMDHD : public LDASvrManageCMDHD {
 public:
  LDASecSSLV3CMDHD(CGIEnvironment& request, const LDAStatus& status);
  ~LDASecSSLV3CMDHD() override;
  std::string asDebugInfo() const override { return "LDASecSSLV3CMDHD"; }
  void prompt() override;
  bool isValid(LDADoc& document, const std::string& token) override;
  void putEssentials(LDADoc& document, const std::string& token) override;

  // By the form values ("v3c_triple_des_sha_us", ...); anything else raises
  // IInvalidParameter "V3Security".
  static std::string v3EnumToStr(LDASSL::V3Cipher cipher);
  static LDASSL::V3Cipher stringToV3Enum(const std::string& text);

  const HTMLContainer* cipherTable() const { return cipherTable_.get(); }

 private:
  std::unique_ptr<HTMLContainer> cipherTable_;
};

// The select of the database connections: one option for each number from 5 to 50.
class LDADbConnectionsSpinner : public HTMLSelect {
 public:
  // Raises IInvalidParameter for a value outside 5 to 50.
  explicit LDADbConnectionsSpinner(int value);
  HTMLData* clone() const override { return new LDADbConnectionsSpinner(*this); }
  void out(std::ostream& os) override;
  std::string asDebugInfo() const override { return "LDADbConnectionsSpinner"; }

  static constexpr int kMinimum = 5;
  static constexpr int kMaximum = 50;

 private:
  int minimum_ = kMinimum;
  int maximum_ = kMaximum;
  int value_;
};

// The restart confirmation; the task pages hand over to it after a task that asks for a
// restart.
class LDASvrRestartInitCMDHD : public LDAManageCMDHD {
 public:
  LDASvrRestartInitCMDHD(CGIEnvironment& request, const LDAStatus& status);
  std::string asDebugInfo() const override { return "LDASvrRestartInitCMDHD"; }
  void command(LDADoc& document, const std::string& token) override;
  void prompt() override;
  void putEssentials(LDADoc& document, const std::string& token) override;

 private:
  int blocked_ = 0;
  std::string blockerId_;
};

class LDASvrStartStopCMDHD : public LDAManageCMDHD {
 public:
  enum State : unsigned char {
    stopped = 0,
    stopping = 1,
    starting = 2,
    started = 3,
    hasStarted = 4,
    hasStopped = 5,
    none = 6
  };

  LDASvrStartStopCMDHD(CGIEnvironment& request, const LDAStatus& status);
  std::string asDebugInfo() const override { return "LDASvrStartStopCMDHD"; }
  void command(LDADoc& document, const std::string& token) override;
  bool isValid(LDADoc& document, const std::string& token) override;
  void getEssentials() override;
  void putEssentials(LDADoc& document, const std::string& token) override;

  // The state a "SvrStatus" text names (none for any other text).
  static State stateOf(const std::string& shown);
  // The restart's failure, shown as the page's message (severity 3).
  void showRestartFailure(const IException& exception);

 private:
  std::unique_ptr<IException> restartFailure_;
  bool startFailed_ = false;
  std::string timer_;
  std::string shownStatus_;
  int isAdmin_ = 0;
  State previous_ = none;
  State display_ = none;
  int blocked_ = 0;
  std::string blockerId_;
};

class LDASvrRestartFinishCMDHD : public LDAManageCMDHD {
 public:
  LDASvrRestartFinishCMDHD(CGIEnvironment& request, const LDAStatus& status);
  std::string asDebugInfo() const override { return "LDASvrRestartFinishCMDHD"; }
  void prompt() override {}
  void getEssentials() override;

 private:
  std::string hostName_;
};

class LDASvrRestartCMDHD : public LDACMDHD {
 public:
  explicit LDASvrRestartCMDHD(CGIEnvironment& request);
  std::string asDebugInfo() const override { return "LDASvrRestartCMDHD"; }
  void defaultMethod(LDADoc& document, const std::string& token) override;
  void submit(LDADoc& document, const std::string& token) override;

  // The wait between the restart and the start and stop page, in milliseconds.
  static unsigned waitMilliseconds;
};

class LDASvrRestartLoopCMDHD : public LDACMDHD {
 public:
  explicit LDASvrRestartLoopCMDHD(CGIEnvironment& request);
  std::string asDebugInfo() const override { return "LDASvrRestartLoopCMDHD"; }
  void defaultMethod(LDADoc& document, const std::string& token) override;
  void submit(LDADoc& document, const std::string& token) override;
};
