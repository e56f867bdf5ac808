// A test's own store for the massload functions that read and write tables: a database
// made in a temporary home, one connection in a StoreTables record, and a statement runner.
// Each test makes the tables it needs with exec().
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "../relstore/store_test_home.h"
#include "group_store.h"
#include "quarn.h"

namespace lda::massload {

class StoreFixture : public testing::Test {
 protected:
  void SetUp() override {
    quarn_status status{};
    ASSERT_EQ(quarn_create_database("ldapdb", &status), QUARN_OK) << status.text;
    ASSERT_EQ(DBXAllocEnv(&tables_.env), DBX_SUCCESS);
    ASSERT_EQ(DBXAllocConnect(tables_.env, &tables_.hdbc), DBX_SUCCESS);
    ASSERT_EQ(DBXConnect(tables_.hdbc, "ldapdb", DBX_NTS, "ldapuser", DBX_NTS, "pw", DBX_NTS),
              DBX_SUCCESS);
  }
  void TearDown() override {
    DBXDisconnect(tables_.hdbc);
    DBXFreeConnect(tables_.hdbc);
    DBXFreeEnv(tables_.env);
  }
  void exec(const std::string& sql) {
    DBXHSTMT stmt = nullptr;
    ASSERT_EQ(DBXAllocStmt(tables_.hdbc, &stmt), DBX_SUCCESS);
    EXPECT_EQ(DBXExecDirect(stmt, sql.c_str(), DBX_NTS, 1), DBX_SUCCESS) << sql;
    DBXFreeStmt(stmt, DBX_DROP);
  }

  StoreTestHome home_;
  StoreTables tables_;
};

}  // namespace lda::massload
