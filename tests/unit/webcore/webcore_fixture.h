// Shared set-up of the web administration core's tests: the staged home's catalogues and
// templates, a fresh srvadmin double and fresh model singletons, no cookie.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "../support/temp_dir.h"
#include "connection.h"
#include "debug_model.h"
#include "html_doc.h"
#include "server.h"
#include "srvadmin_double.h"
#include "status.h"
#include "user.h"

// A request field's value, URL-encoded.
inline std::string urlEncoded(std::string text) { return CGIEnvironment::encode(text); }

class WebCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* home = std::getenv("LDA_STAGE_HOME");
    ASSERT_NE(home, nullptr) << "LDA_STAGE_HOME is not set";
    stage_ = home;
    ::setenv("NLSPATH", (stage_ + "/nls/msg/enus1252/%N").c_str(), 1);
    ::setenv("LANG", "enus1252", 1);
    ::unsetenv("HTTP_COOKIE");
    ::unsetenv("REMOTE_USER");
    // The programs read and make their web key at ../../webk/webk and keep the sign-on
    // sessions beside it: work two levels below a scratch root of the test's own.
    std::filesystem::create_directories(std::filesystem::path(keyRoot_.path()) / "web" / "cgi-bin");
    previousDirectory_ = std::filesystem::current_path();
    std::filesystem::current_path(std::filesystem::path(keyRoot_.path()) / "web" / "cgi-bin");
    HTMLDoc::setHTMLPath(stage_ + "/web/html/");
    HTMLDoc::removeGlobalToken("CacheHeader");
    srvadmin_double::reset();
    srvadmin_double::state().admin_dn = "cn=root";
    srvadmin_double::state().admin_password = "secret";
    LDAUser::resetForTesting();
    LDAServer::resetForTesting();
    LDAStatus::resetForTesting();
    DebugModel::reset();
  }
  void TearDown() override {
    LDAUser::resetForTesting();
    LDAServer::resetForTesting();
    DebugModel::reset();
    srvadmin_double::reset();
    ::unsetenv("HTTP_COOKIE");
    std::filesystem::current_path(previousDirectory_);
  }
  TempDir keyRoot_{"lda_webcore_"};
  std::filesystem::path previousDirectory_;
  // Signs on through the login cookie, as a browser would.
  static void signOn(const std::string& dn, const std::string& password) {
    ::setenv("HTTP_COOKIE", ("ldapweb=" + LDAUser::makeCookieValue(dn, password)).c_str(), 1);
    LDAUser::resetForTesting();
  }

  std::string stage_;
};

// The text of a named value of a document, or nullopt-like "<absent>".
inline std::string valueOf(const HTMLData& document, const std::string& name) {
  const auto* text = dynamic_cast<const HTMLString*>(document.child(name));
  return text == nullptr ? std::string("<absent>") : text->getString();
}

// A home of its own with a copy of the sample configuration, signed on as its
// administrator through the web server's user: the pages' entries live in that file.
class SampleConfigHomeTest : public WebCoreTest {
 protected:
  void SetUp() override {
    WebCoreTest::SetUp();
    std::filesystem::create_directories(home_ / "etc");
    std::filesystem::copy_file(LDA_SAMPLE_CONFIG, home_ / "etc/slapd32.conf");
    ::setenv("LDAPHOME", home_.c_str(), 1);
    ::setenv("REMOTE_USER", "cn=root", 1);
    ::setenv("HTTP_PW", "secret", 1);
    LDAUser::resetForTesting();
    LDAConnectionToCFG::theCFGConnection_delete();
  }
  void TearDown() override {
    LDAConnectionToCFG::theCFGConnection_delete();
    ::unsetenv("REMOTE_USER");
    ::unsetenv("HTTP_PW");
    ::unsetenv("LDAPHOME");
    WebCoreTest::TearDown();
  }
  TempDir scratch_{"lda_webcore_home_"};
  std::filesystem::path home_ = scratch_.path();
};
