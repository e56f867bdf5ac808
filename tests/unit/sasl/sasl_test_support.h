// What the SASL plug-in tests share: an OpenLDAP connection to a responder, wrapped as the
// plug-ins expect it, and a parameter block that frees itself.
#pragma once

#include <ldap.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "dirclient_plugin.h"

namespace sasltest {

struct Connection {
  explicit Connection(const std::string& url) {
    if (ldap_initialize(&handle.ld, url.c_str()) != LDAP_SUCCESS)
      throw std::runtime_error("ldap_initialize " + url);
    int version = LDAP_VERSION3;
    ldap_set_option(handle.ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  }
  ~Connection() { ldap_unbind_ext_s(handle.ld, nullptr, nullptr); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  LDAPPluginConnection handle{};
};

struct BlockFree {
  void operator()(LDAPPluginPBlock* block) const { ldap_plugin_pblock_free(block); }
};
using Block = std::unique_ptr<LDAPPluginPBlock, BlockFree>;

inline Block new_block() { return Block(ldap_plugin_pblock_new()); }

inline std::string stage_library(const std::string& name) {
  const char* home = std::getenv("LDA_STAGE_HOME");
  return std::string(home != nullptr ? home : ".") + "/lib/lib" + name + ".so";
}

}  // namespace sasltest
