// The replica pages: list ("DBReplicaList"), add ("DBReplicaAdd"), edit
// ("DBReplicaEdit") and remove ("DBReplicaDelete") the replicas of a master or peer
// server. The replicas are read with LDADatabase::getReplicas and changed only through
// LDAReplica's createRep, modifyRep and deleteRep, as the signed-on user. DbReplicaView
// builds the list and the forms in code; the templates place it as "List".
//
// Every form field carries the replica's position in the shown list (from 1) right after
// its name ("Rep_HostName1"); the delete page's check boxes ("Rep_CommonName", value the
// name) are the exception. Password fields are always written empty. Every value goes
// into the page as text: names, hosts and bind DNs that users typed never run as markup.
//
// After a successful add, edit or delete the request goes on to a fresh list page with
// the result message; a refused form shows the same page again with one message.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "database.h"
#include "html_data.h"
#include "managed_page.h"

// The list and the forms of the replica pages.
class DbReplicaView : public HTMLTableBody {
 public:
  enum View { ListView = 0, DeleteView = 1, EditView = 2, AddView = 3 };
  using Replicas = std::map<std::string, LDAReplica>;

  // Builds the rows at once, in the set's key order. The edit forms ask
  // LDASSL::V3CiphersSupported (a model error propagates).
  DbReplicaView(const Replicas& replicas, View view, const std::string& name);
  HTMLData* clone() const override { return new DbReplicaView(*this); }
  std::string asDebugInfo() const override { return "DbReplicaView"; }

 private:
  void buildListBody(const Replicas& replicas, View view);
  void buildEditBody(const Replicas& replicas, View view);
};

class LDADBReplicaCMDHD : public LDAManageCMDHD {
 public:
  // One replica as entered in a form.
  class ReplicaData : public ValueBase {
   public:
    std::string asDebugInfo() const override { return "LDADBReplicaCMDHD::ReplicaData"; }
    // Creates the replica on the server; the data must be valid.
    void Create() const;
    // Loads the stored replica, sets what differs (an empty password keeps the stored
    // one) and modifies it when something differed; returns whether it did.
    int SaveChanges() const;
    // The replica these values describe (name, host, bind DN, password, port, interval,
    // SSL, Kerberos).
    LDAReplica replica() const;

    std::string name;
    std::string host;
    unsigned long port = 0;
    unsigned long interval = 0;  // 0: no fixed interval
    int ssl = 0;
    int kerberos = 0;
    std::string bindDN;
    std::string password;
    int valid = 0;
  };
  using Replicas = DbReplicaView::Replicas;

  std::string asDebugInfo() const override { return "LDADBReplicaCMDHD"; }

  // The base's; an empty cancel URL becomes "Action=" and the request's "Action".
  void getEssentials() override;
  // The store is configured, the server is a master or peer, the server runs: the first
  // test that fails sets its notice and message.
  bool preConditionsMet() override;
  // Notes whether the server runs and, unless a precondition failed, reads the replicas
  // (message 71 with severity 1 when there are none).
  void prompt() override;
  // The base's, "NumReplicas" unless the page failed, then "isAdmin" when the server does
  // not run, else the page's view (viewOfPage) when there is one.
  void putEssentials(LDADoc& document, const std::string& token) override;

  // True when the request has the field "Rep_HostName" with that suffix.
  static bool repExists(const CGIEnvironment& request, int i);
  // Fills data from the fields with suffix i and checks them; only the first failure
  // adds a message (severity 2). Returns and stores the valid flag.
  int getReplicaData(const CGIEnvironment& request, ReplicaData& data, int i,
                     bool passwordRequired);

 protected:
  LDADBReplicaCMDHD(CGIEnvironment& request, const LDAStatus& status, const std::string& workArea,
                    const std::string& workAreaTitle);
  // The view this page shows in its work area when the server runs, or nullptr.
  virtual std::unique_ptr<DbReplicaView> viewOfPage();
  // The result of a change: a fresh list page on the same request builds the document,
  // with the message in its status block.
  void showListWith(const std::string& message, LDAStatus::Severity severity, LDADoc& document,
                    const std::string& token);

  // Whether the server runs: the precondition's answer, else asked by prompt.
  void noteRunState();

  bool running_ = false;
  bool runStateKnown_ = false;
  Replicas replicas_;
  unsigned count_ = 0;
};

class LDADBReplicaListCMDHD : public LDADBReplicaCMDHD {
 public:
  LDADBReplicaListCMDHD(CGIEnvironment& request, const LDAStatus& status);
  std::string asDebugInfo() const override { return "LDADBReplicaListCMDHD"; }

 protected:
  std::unique_ptr<DbReplicaView> viewOfPage() override;
};

class LDADBReplicaAddCMDHD : public LDADBReplicaCMDHD {
 public:
  LDADBReplicaAddCMDHD(CGIEnvironment& request, const LDAStatus& status);
  std::string asDebugInfo() const override { return "LDADBReplicaAddCMDHD"; }

  // Only notes whether the server runs.
  void prompt() override;
  // On the first display (no "Rep_HostName1"), the server's port and SSL off, or the
  // secure port and SSL on when the server uses SSL.
  void getEssentials() override;
  // Checks the form (a password is required) and creates the replica; error id 14 (the
  // name is taken) is message 52.
  bool isValid(LDADoc& document, const std::string& token) override;
  const ReplicaData& data() const { return data_; }

 protected:
  std::unique_ptr<DbReplicaView> viewOfPage() override;

 private:
  ReplicaData data_;
};

class LDADBReplicaEditCMDHD : public LDADBReplicaCMDHD {
 public:
  LDADBReplicaEditCMDHD(CGIEnvironment& request, const LDAStatus& status);
  std::string asDebugInfo() const override { return "LDADBReplicaEditCMDHD"; }
  // Saves each replica of the form in turn (no password needed); 61 when one changed,
  // else 60. A refused replica stops the loop; those before it stay saved.
  bool isValid(LDADoc& document, const std::string& token) override;

 protected:
  std::unique_ptr<DbReplicaView> viewOfPage() override;
};

class LDADBReplicaDeleteCMDHD : public LDADBReplicaCMDHD {
 public:
  LDADBReplicaDeleteCMDHD(CGIEnvironment& request, const LDAStatus& status);
  std::string asDebugInfo() const override { return "LDADBReplicaDeleteCMDHD"; }
  // Removes the ticked replicas in name order; 58 when none is ticked, else 59.
  bool isValid(LDADoc& document, const std::string& token) override;

 protected:
  std::unique_ptr<DbReplicaView> viewOfPage() override;
};

// A decimal number made only of digits, from low to high inclusive; nullopt-like false
// for anything else (empty, a sign, blanks, overflow).
bool decimalInRange(const std::string& text, unsigned long low, unsigned long high,
                    unsigned long& value);
