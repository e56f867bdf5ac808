#include "replicate.h"

#include <ldap.h>
#include <strings.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "backend.h"
#include "rdbm_backend.h"
#include "replication.h"
#include "srvplugapi.h"
#include "srvplugapi_host.h"
#include "utilcore_server.h"

namespace {

bool below_localhost(const char* dn) {
  std::string ndn = dn;
  dn_normalize_case(ndn.data());
  const std::string suffix = "cn=LOCALHOST";
  return ndn.c_str() == suffix ||
         (std::strlen(ndn.c_str()) > suffix.size() + 1 &&
          std::strcmp(ndn.c_str() + std::strlen(ndn.c_str()) - suffix.size() - 1, ",cn=LOCALHOST") == 0);
}

}  // namespace

int start_replication() {
  for (Backend* be = g_backends; be != nullptr; be = be->be_next) {
    if (be->be_type == nullptr || std::strcmp(be->be_type, "rdbm") != 0) continue;
    if (const int rc = configure_backend(be, nullptr, 0, 0, nullptr, SLAPI_CONF_MODE_MASSLOAD); rc != 0)
      return rc;
    be->be_repl->ri_repl_threads = 1;
    be->be_server_mode = 1;
    if (be->be_primary == 1) {
      Slapi_SuffixHandler handler{};
      if (const int rc = rdbm_suffix_handler(be, &handler); rc != 0) return rc;
      slapi_host_set_suffix_handler("cn=localhost", &handler);
    }
  }
  return ReplStartupLoad();
}

void wait_replication() {
  using namespace std::chrono_literals;
  while (!repl_wait_empty(10s)) {
    std::fprintf(stderr, "serverhost: changes still queued, waiting\n");
  }
  for (const ReplicaCounts& c : repl_counts())
    std::printf("replica %s %s:%d sent=%lu retried=%lu\n", c.dn.c_str(), c.host.c_str(), c.port, c.sent,
                c.retried);
  repl_shutdown(std::chrono::seconds(1));
}

void keep_local_entry(const char* type, const char* dn, LDAPMod** attributes) {
  if (!below_localhost(dn)) return;
  if (strcasecmp(type, "add") == 0)
    slapi_pblock_destroy(slapi_add_internal(dn, attributes, nullptr, 0));
  else if (strcasecmp(type, "delete") == 0)
    slapi_pblock_destroy(slapi_delete_internal(dn, nullptr, 0));
}
