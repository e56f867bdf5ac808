// A throw-away installation home for tests of the store: LDAPHOME points at a new
// temporary directory for the life of the object, and QUARN_FAULTS is cleared.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "store_fault.h"

class StoreTestHome {
 public:
  StoreTestHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "lda-store-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
    setenv("LDAPHOME", path_.c_str(), 1);
    setenv("QUARNINSTANCE", "TESTINST", 1);
    unsetenv("QUARN_FAULTS");
    lda::store::reset_injected_faults();
  }
  ~StoreTestHome() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    unsetenv("QUARN_FAULTS");
    lda::store::reset_injected_faults();
  }
  const std::string& path() const { return path_; }
  std::string database_file(const std::string& db) const {
    return path_ + "/var/quarn/TESTINST/" + db + ".db";
  }

 private:
  std::string path_;
};
