// A throw-away installation home for tests of the store: LDAPHOME points at a new
// temporary directory for the life of the object, and QUARN_FAULTS and QUARN_BUSY_TIMEOUT
// are cleared.
#pragma once

#include <stdlib.h>

#include <string>

#include "../support/temp_dir.h"
#include "store_fault.h"

class StoreTestHome {
 public:
  StoreTestHome() {
    setenv("LDAPHOME", path().c_str(), 1);
    setenv("QUARNINSTANCE", "TESTINST", 1);
    unsetenv("QUARN_FAULTS");
    unsetenv("QUARN_BUSY_TIMEOUT");
    lda::store::reset_injected_faults();
  }
  ~StoreTestHome() {
    unsetenv("QUARN_BUSY_TIMEOUT");
    unsetenv("QUARN_FAULTS");
    lda::store::reset_injected_faults();
  }
  const std::string& path() const { return directory_.path(); }
  std::string database_file(const std::string& db) const {
    return path() + "/var/quarn/TESTINST/" + db + ".db";
  }

 private:
  TempDir directory_{"lda-store"};
};
