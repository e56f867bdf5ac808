// The unit tests run against the staged installation home of the build (catalogues, schema
// files), whatever the environment of the shell that started them.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

class StagedHomeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (const char* home = std::getenv("LDA_STAGE_HOME")) setenv("LDAPHOME", home, 1);
  }
};
