// The group lists against a real store: rows loaded beforehand come into the lists, the
// relation reaches ldap_grp_desc, and the table is emptied.
#include "group_store.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <string>

#include "store_fixture.h"

namespace lda::massload {
namespace {

class GroupStore : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    if (HasFatalFailure()) return;
    tables_.member_group_table = "LDAPUSER.MEMBERGROUP";
    tables_.group_desc_table = "LDAPUSER.LDAP_GRP_DESC";
    exec(
        "CREATE TABLE LDAPUSER.MEMBERGROUP (EID INTEGER NOT NULL, MEMBERGROUP VARCHAR(1000) NOT "
        "NULL)");
    exec(
        "CREATE TABLE LDAPUSER.LDAP_GRP_DESC (AEID INTEGER NOT NULL, DEID INTEGER NOT NULL, USAGE "
        "INTEGER)");
  }
  int count(const std::string& table) {
    DBXHSTMT stmt = nullptr;
    int32_t n = -1;
    long indicator = 0;
    DBXAllocStmt(tables_.hdbc, &stmt);
    DBXBindCol(stmt, 1, DBX_C_SLONG, &n, 0, &indicator, 1);
    std::string sql = "SELECT COUNT(*) FROM " + table;
    DBXExecDirect(stmt, sql.c_str(), DBX_NTS, 1);
    DBXFetch(stmt, 1);
    DBXFreeStmt(stmt, DBX_DROP);
    return n;
  }
};

TEST_F(GroupStore, StoredRowsFillTheListsAndANewRelationFollowsThem) {
  exec("INSERT INTO LDAPUSER.MEMBERGROUP VALUES (11, 'cn=c,o=x')");
  exec("INSERT INTO LDAPUSER.MEMBERGROUP VALUES (12, 'cn=c,o=x')");
  exec("INSERT INTO LDAPUSER.LDAP_GRP_DESC VALUES (11, 12, 1)");
  exec("INSERT INTO LDAPUSER.LDAP_GRP_DESC VALUES (11, 12, 1)");  // DISTINCT reads it once
  GroupLists lists;
  ASSERT_EQ(member_grp_list_init(tables_, lists), 0);
  ASSERT_EQ(group_desc_list_init(tables_, lists), 0);
  EXPECT_EQ(lists.member_grp_parents("cn=c,o=x"), (std::vector<int32_t>{11, 12}));
  ASSERT_EQ(lists.group_desc_add(10, 11), 0);  // A contains B; B contains C is stored

  TempDir dir("massload-grp");
  std::string path = dir.file("ldap_grp_desc");
  ASSERT_EQ(bulk_print_nested_group(lists, path, nullptr), 0);
  std::stringstream text;
  text << std::ifstream(path).rdbuf();
  EXPECT_EQ(text.str(), "10,11,1\n10,12,0\n11,12,1\n");

  ASSERT_EQ(group_desc_table_delete(tables_), 0);
  EXPECT_EQ(count("LDAPUSER.LDAP_GRP_DESC"), 0);
  EXPECT_EQ(group_desc_table_delete(tables_), 0);  // an empty table
}

TEST_F(GroupStore, EmptyTablesGiveEmptyListsAndNoFile) {
  GroupLists lists;
  EXPECT_EQ(member_grp_list_init(tables_, lists), 0);
  EXPECT_EQ(group_desc_list_init(tables_, lists), 0);
  TempDir dir("massload-grp");
  EXPECT_EQ(bulk_print_nested_group(lists, dir.file("ldap_grp_desc"), nullptr), 0);
  EXPECT_FALSE(std::ifstream(dir.file("ldap_grp_desc")).good());
}

TEST_F(GroupStore, StoreAndFileFailuresAreReported) {
  GroupLists lists;
  StoreTables missing = tables_;
  missing.member_group_table = "LDAPUSER.NO_SUCH_TABLE";
  missing.group_desc_table = "LDAPUSER.NO_SUCH_TABLE";
  EXPECT_NE(member_grp_list_init(missing, lists), 0);
  EXPECT_NE(group_desc_list_init(missing, lists), 0);
  EXPECT_EQ(member_grp_list_init(StoreTables{}, lists), 1);

  lists.group_desc_insert(1, 2, 1);
  int closes = 0;
  auto close_handles = [&] { return ++closes == 1 ? 0 : 5; };
  EXPECT_EQ(bulk_print_nested_group(lists, "/nonexistent-dir/ldap_grp_desc", close_handles), 1);
  EXPECT_EQ(closes, 1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(bulk_print_nested_group(lists, "/nonexistent-dir/ldap_grp_desc", close_handles), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "close_handles failed after fopen /nonexistent-dir/ldap_grp_desc\n");
}

// A full disk (a file size limit here): the write or the close fails, and the call says so.
TEST_F(GroupStore, AFailedWriteIsNotSuccess) {
  GroupLists lists;
  for (int i = 0; i < 2000; ++i) lists.group_desc_insert(i, i + 1, 1);
  TempDir dir("massload-grp");
  struct rlimit old {};
  getrlimit(RLIMIT_FSIZE, &old);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit low = old;
  low.rlim_cur = 100;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
  int rc = bulk_print_nested_group(lists, dir.file("ldap_grp_desc"), nullptr);
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(rc, 1);
}

}  // namespace
}  // namespace lda::massload
