#include "entry_pages.h"
#include "message_text.h"
#include "server.h"

void OverviewCMDHD::introductionStatus(LDAStatus& status) {
  try {
    status.add(HTMLMessageText(84, "dirweb.cat", LDAServer::theServer()->getHostName()),
               LDAStatus::information);
  } catch (const LDAException& exception) {
    status.add(exception);
  }
}
