// Shared set-up of the model tests: the catalogues of the staged home, a fresh test
// double of srvadmin, and fresh model singletons.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "debug_model.h"
#include "server.h"
#include "srvadmin_double.h"
#include "ssl.h"
#include "user.h"

class ModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* home = std::getenv("LDA_STAGE_HOME");
    ASSERT_NE(home, nullptr) << "LDA_STAGE_HOME is not set";
    ::setenv("NLSPATH", (std::string(home) + "/nls/msg/enus1252/%N").c_str(), 1);
    ::unsetenv("HTTP_COOKIE");
    ::unsetenv("REMOTE_USER");
    ::unsetenv("HTTP_PW");
    srvadmin_double::reset();
    LDAUser::resetForTesting();
    LDAServer::resetForTesting();
    LDASSL::resetForTesting();
    DebugModel::reset();
  }
  void TearDown() override {
    LDAUser::resetForTesting();
    LDAServer::resetForTesting();
    LDASSL::resetForTesting();
    DebugModel::reset();
    srvadmin_double::reset();
  }
};
