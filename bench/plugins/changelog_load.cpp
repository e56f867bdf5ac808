// Change-log throughput: the change-log plug-in loaded as the server loads it, its
// change-log back end's store started and serving the suffix, and THREADS threads handing
// COUNT deletes each to an ordinary back end's wrapped hook. Prints "changes/s=<rate>".
//
// usage: changelog_load THREADS COUNT MAXIMUM   (LDAPHOME: a home with lib/ and nls/;
//        the store instance CLBENCH and its database cldb are made there)
#include <pthread.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "quarn.h"
#include "rdbm_backend.h"
#include "rdbm_changelog.h"
#include "slapi_backend.h"
#include "srvplugapi.h"
#include "srvplugapi_host.h"

namespace {

// Returns 0 at once, so the measured time goes to the wrapper and the change log rather than to a
// real delete, and a non-zero result must come from that added work.
int saved_delete(Backend*, Slapi_Connection*, Operation*, const char*, void*) { return 0; }

// Builds a back end with just the fields this run needs. calloc leaves the others null or zero,
// and nothing here frees the structure, so it lives until the process ends.
Backend* make_backend(const char* type, int maximum) {
  auto* be = static_cast<Backend*>(calloc(1, sizeof(Backend)));
  be->be_type = strdup(type);
  be->be_repl = static_cast<ReplInfo*>(calloc(1, sizeof(ReplInfo)));
  be->be_repl->ri_delete_hook = saved_delete;
  pthread_mutex_init(&be->be_mutex, nullptr);
  be->be_pb = slapi_pblock_new();
  slapi_pblock_set(be->be_pb, SLAPI_CL_MAXENTRIES, &maximum);
  return be;
}

int fail(const char* what, int rc) {
  std::fprintf(stderr, "changelog_load: %s failed (%d)\n", what, rc);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: changelog_load THREADS COUNT MAXIMUM\n");
    return 2;
  }
  const int threads = std::atoi(argv[1]);
  const int count = std::atoi(argv[2]);
  const int maximum = std::atoi(argv[3]);
  // Names the same instance as store->instance below, since quarn_create_database is given only
  // the database name.
  setenv("QUARNINSTANCE", "CLBENCH", 1);
  quarn_status status{};
  if (const int rc = quarn_create_database("cldb", &status); rc != QUARN_OK) return fail(status.text, rc);

  Backend* changelog = make_backend("rdbm", maximum);
  rdbm_back_init(changelog);
  // The private settings are filled in after rdbm_back_init and before rdbm_back_config, which
  // starts the store with them.
  RdbmPrivate* store = rdbm_private(changelog);
  store->database = "cldb";
  store->user = "cluser";
  store->password = "x";
  store->instance = "CLBENCH";
  Slapi_PBlock* pb = slapi_pblock_new();
  int mode = SLAPI_CONF_MODE_MASSLOAD;
  slapi_pblock_set(pb, SLAPI_BACKEND_REC, changelog);
  slapi_pblock_set(pb, SLAPI_CONF_MODE, &mode);
  if (const int rc = rdbm_back_config(pb); rc != 0) return fail("starting the store", rc);
  slapi_pblock_destroy(pb);
  Slapi_SuffixHandler handler{};
  if (const int rc = rdbm_changelog_handler(changelog, "cn=changelog", &handler); rc != 0)
    return fail("the change-log handler", rc);
  // Passes the address of a local of main, so the handler must stay in scope while it is
  // registered; a successful run withdraws it just before returning.
  slapi_host_set_suffix_handler("cn=changelog", &handler);

  char suffix[] = "cn=changelog";
  char* arguments[] = {suffix, nullptr};
  // The count 1 leaves out the null pointer that ends the array.
  if (newPlugin(SLAPI_PLUGIN_TYPE_POSTOPERATION, "changelogplug.dll", "CLInit", 1, arguments) == nullptr)
    return fail("loading changelogplug", -1);
  Backend* other = make_backend("ldcf", 0);
  // The change-log back end is registered and started before the ordinary one, so the log is ready
  // when the other back end starts.
  slapi_host_set_changelog_backend("cn=changelog", changelog);
  if (const int rc = slapi_host_start_backend(changelog); rc != 0) return fail("starting the change log", rc);
  if (const int rc = slapi_host_start_backend(other); rc != 0) return fail("starting the back end", rc);

  std::atomic<int> failures{0};
  // The clock also covers creating and joining the threads, so a small COUNT lowers the rate. With
  // 4 threads, 1000 deletes each and 0.5 s, the result is 8000.
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      for (int i = 0; i < count; ++i) {
        // Thread and loop numbers make each DN distinct: thread 2 at step 5 deletes "cn=t2-5,o=x".
        const std::string dn = "cn=t" + std::to_string(t) + "-" + std::to_string(i) + ",o=x";
        // The hook is read from be_repl after start-up, so the call reaches whatever is installed
        // there by then instead of saved_delete directly.
        if (other->be_repl->ri_delete_hook(other, nullptr, nullptr, dn.c_str(), nullptr) != 0) ++failures;
      }
    });
  for (auto& worker : workers) worker.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // Read after the joins, when the count is final. One failed change voids the run and no rate is
  // printed.
  if (failures != 0) return fail("a change", failures);
  slapi_host_set_suffix_handler("cn=changelog", nullptr);
  std::printf("changes/s=%.0f\n", threads * count / seconds);
  return 0;
}
