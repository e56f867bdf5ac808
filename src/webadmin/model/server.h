// The directory server process as the administration sees it: run state, start, stop and
// restart, host and ports, search limits, database connections, password encryption,
// schema checking, and a snapshot of its activity. Every query goes to srvadmin; every
// failure becomes LDAPAPIError through LDAModel::apiError.
#pragma once

#include <map>
#include <string>

#include "model.h"

// One client connection of the server, as the connections view shows it.
class LDAConnection : public ValueBase {
 public:
  enum State : unsigned char { other = 0, reading = 1, writing = 2 };

  LDAConnection(int number, std::string firstText, std::string secondText, int firstCounter,
                int secondCounter, State state);
  std::string asDebugInfo() const override { return "LDAConnection"; }

  int number() const { return number_; }
  const std::string& firstText() const { return firstText_; }
  // The second text followed by the connection number: the connection's key.
  const std::string& key() const { return key_; }
  const std::string& secondText() const { return secondText_; }
  int firstCounter() const { return firstCounter_; }
  int secondCounter() const { return secondCounter_; }
  State state() const { return state_; }

 private:
  int number_;
  std::string firstText_;
  std::string key_;
  std::string secondText_;
  int firstCounter_;
  int secondCounter_;
  State state_;
};

class LDAServer : public LDAModel {
 public:
  enum RunStatus { stopped = 0, stopping = 1, starting = 2, running = 3 };
  enum PW_Encryption { pw_none = 0, pw_imask = 1, pw_crypt = 2, pw_sha = 3 };
  enum schemaChecking { schema_none = 0, schema_V2 = 1, schema_V3_lenient = 2, schema_V3 = 3 };

  // The connections of a snapshot, sorted by key.
  using Connections = std::map<std::string, LDAConnection>;

  static LDAServer* theServer();
  std::string asDebugInfo() const override { return "LDAServer"; }

  RunStatus runStatus();
  bool isRunning();
  void start();
  void stop();
  // Stops a running server (waiting up to one second for it to stop), then starts it
  // when it is stopped; a server still stopping or starting is left alone.
  void restart();
  // Why the last start did not bring the server up, in the server's own words from its
  // error log (a port another program holds is named, with what to do); empty while it
  // runs or when the log does not say.
  std::string startFailure();
  // What the last start left unserved although the server started (the store's entries
  // the server refused, and the file that holds them); empty when nothing.
  std::string startNotice();
  // The failure a page showed last, kept until the server is seen running or started
  // again, so that a later visit to the start page still says why the server is down.
  static void rememberStartFailure(const std::string& reason);
  static std::string rememberedStartFailure();
  static void forgetStartFailure();
  // Whether the server could listen on a port it is to be given.
  enum PortUse { portUsable = 0, portInUse = 1, portPrivileged = 2 };
  PortUse portUse(int port);

  std::string getVersion();
  std::string getHostName();
  int getPortNumber();
  void setPortNumber(int port);
  int getSearchTimeLimit();
  void setSearchTimeLimit(int seconds);
  int getSearchSizeLimit();
  void setSearchSizeLimit(int entries);
  int getDbConnections();
  void setDbConnections(int count);

  PW_Encryption get_PW_Encryption();
  void set_PW_Encryption(PW_Encryption encryption);
  std::string get_PW_string();
  void set_PW_string(const std::string& text);

  schemaChecking get_schemaChecking();
  void set_schemaChecking(schemaChecking checking);
  std::string get_schema_string();
  void set_schema_string(const std::string& text);

  void setAdminDNPW(const std::string& dn, const std::string& password);

  // Activity: the first getter of a request takes a snapshot, the rest reuse it.
  void snapshotActivity();
  void refreshActivityMetrics();
  const Connections& getConnections();
  const std::string& getCurrentTime();
  int getCurrentThreads();
  int getCurrentNumberOfConnections();
  int getCurrentAllowedConnections();
  int getCurrentThreadsWaitingToWrite();
  const std::string& getStartTime();
  int getTotalConnections();
  int getTotalOperationsInitiated();
  int getTotalOperationsCompleted();
  int getTotalEntriesSent();

  // The mappings between the library's values and the enumerations.
  static RunStatus runStatusOf(int libraryState);
  static PW_Encryption encryptionOf(int libraryValue);
  static int libraryValueOf(PW_Encryption encryption);
  static schemaChecking schemaCheckingOf(int libraryValue);
  static int libraryValueOf(schemaChecking checking);

  // Drops the singleton (tests).
  static void resetForTesting();

 private:
  LDAServer() = default;
  void ensureSnapshot();

  int snapshotTaken_ = 0;
  Connections connections_;
  std::string currentTime_;
  int currentThreads_ = 0;
  int currentConnections_ = 0;
  int currentAllowedConnections_ = 0;
  int threadsWaitingToWrite_ = 0;
  std::string startTime_;
  int totalConnections_ = 0;
  int totalOperationsInitiated_ = 0;
  int totalOperationsCompleted_ = 0;
  int totalEntriesSent_ = 0;
};
