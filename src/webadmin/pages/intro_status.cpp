// The administrator's introduction: what the status block says about the database, its
// suffixes and the server's role.
#include "database.h"
#include "entry.h"
#include "entry_pages.h"
#include "message_text.h"
#include "server.h"

// The checks run in order and the first that fails ends the method, so the role is reported only
// when the database is configured and has a suffix.
void OverviewCMDHD::introductionStatus(LDAStatus& status) {
  try {
    LDADatabase* database = LDADatabase::theDatabase();
    if (!database->configured()) {
      status.add(HTMLMessageText(87, "dirweb.cat"), LDAStatus::warning);
      return;
    }
    std::set<std::string> suffixes;
    database->getSuffixes(suffixes, false, false);
    if (suffixes.empty()) {
      status.add(HTMLMessageText(88, "dirweb.cat"), LDAStatus::warning);
      return;
    }
    LDAServer* server = LDAServer::theServer();
    // With the server stopped the suffixes go unchecked and the role is still reported. With it
    // running, the first invalid suffix ends the method with message 83.
    if (server->isRunning()) {
      for (const std::string& suffix : suffixes) {
        if (!LDAObject(suffix).isDnValid()) {
          status.add(HTMLMessageText(83, "dirweb.cat"), LDAStatus::warning);
          return;
        }
      }
    }
    const std::string host = server->getHostName();
    // The replica test comes first, so a database that answered yes to both questions would be
    // reported as a replica.
    if (database->isReplica()) {
      status.add(HTMLMessageText(86, "dirweb.cat", host), LDAStatus::information);
    } else if (database->isPeer()) {
      status.add(HTMLMessageText(85, "dirweb.cat", host), LDAStatus::information);
    } else {
      status.add(HTMLMessageText(84, "dirweb.cat", host), LDAStatus::information);
    }
  } catch (const LDAException& exception) {
    status.add(exception);
  }
}
