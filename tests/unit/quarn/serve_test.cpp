// One quarn process serving a script's commands: each request carries the environment
// the command would have had, and gets its exit code back in order.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "clp.h"
#include "loader.h"
#include "quarn.h"
#include "store_connection.h"
#include "store_test_home.h"

namespace {

namespace fs = std::filesystem;

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    quarn_status status{};
    ASSERT_EQ(quarn_create_database("ldapdb", &status), QUARN_OK) << status.text;
    lda::store::StoreConnection::open("TESTINST", "ldapdb", "ldapdb2")
        ->execute("CREATE TABLE CN (EID INTEGER NOT NULL, CN VARCHAR(10), RCN VARCHAR(10))");
    std::ofstream(home.path() + "/cn") << "1,|a|,|a|\n2,|b|,|b|\n";
  }

  // A request line as the scripts' quarn function writes it.
  std::string request(const std::string& session, const std::string& command) const {
    return std::string("TESTINST\x1f") + session + "\x1f\x1f" + command + "\n";
  }

  // Serves the requests and gives the exit codes written back, one a line.
  std::string serve(const std::string& requests) {
    int in[2], results[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(results), 0);
    EXPECT_EQ(::write(in[1], requests.data(), requests.size()),
              static_cast<ssize_t>(requests.size()));
    ::close(in[1]);
    EXPECT_EQ(lda::quarn::serve_commands(in[0], results[1], out, err), 0);
    ::close(results[1]);
    std::string codes;
    char buffer[256];
    for (ssize_t n; (n = ::read(results[0], buffer, sizeof buffer)) > 0;) codes.append(buffer, n);
    ::close(results[0]);
    return codes;
  }

  StoreTestHome home;
  std::ostringstream out, err;
};

TEST_F(ServeTest, EachRequestRunsInItsOwnSessionAndAnswersInOrder) {
  const std::string session = home.path() + "/served.session";
  const std::string load = "load from " + home.path() +
                           "/cn of del modified by chardel| messages " + home.path() +
                           "/cn.msgs insert into LDAPDB2.CN";
  const std::string codes =
      serve(request(session, "connect to ldapdb user ldapdb2") + request(session, load) +
            "no separators here\n" + request(session, load) + request(session, "commit") +
            request(session, "terminate") + request(session, "commit"));
  // connect, load, the malformed line, the same file again (loaded before: nothing to do),
  // commit, terminate, and a commit without a connection.
  EXPECT_EQ(codes, "0\n0\n4\n0\n0\n0\n4\n") << err.str();
  EXPECT_NE(err.str().find("separated by 0x1F"), std::string::npos) << err.str();
  EXPECT_NE(err.str().find("there is no connection"), std::string::npos) << err.str();
  EXPECT_FALSE(fs::exists(session));  // terminate removed the file the request named
  auto store = lda::store::StoreConnection::open("TESTINST", "ldapdb", "ldapdb2");
  auto count = store->prepare("SELECT COUNT(*) FROM CN");
  ASSERT_EQ(sqlite3_step(count.get()), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(count.get(), 0), 2);
}

// A request's faults are those it carries, read afresh for each command as a program of
// its own would read them: a fault armed once fails each request that carries it.
TEST_F(ServeTest, FaultsAreThoseOfTheRequest) {
  const std::string session = home.path() + "/served.session";
  std::string faulted = request(session, "create database otherdb");
  faulted.insert(faulted.find("\x1f\x1f") + 1, "quarn_create_database=-1");
  const std::string codes = serve(faulted + faulted + request(session, "create database otherdb"));
  EXPECT_EQ(codes, "4\n4\n0\n") << err.str();
  EXPECT_TRUE(fs::exists(home.database_file("otherdb")));
}

}  // namespace
