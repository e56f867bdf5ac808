/*
 * Adds one entry to the configuration through confkit and sees to it that the entry carries one
 * setenv value. The add is tried first, and the existing entry is looked at only when the library
 * answers that it is already there: holds_code_page then decides whether add_code_page must put
 * the value in. All the steps share one bound handle, which is unbound on every way out.
 */
#include "front_end_entry.h"

#include <confkit.h>

#include <cstring>
#include <memory>

namespace lda::setup {

namespace {

constexpr const char* kFrontEndDn = "cn=Front End, cn=Configuration";
constexpr const char* kSetenvType = "zorvex-slapdSetenv";
constexpr const char* kCodePageSetting = "QUARNCODEPAGE=1208";

struct Unbinder {
  void operator()(_CFG* handle) const { cfg_unbind(handle); }
};
using Handle = std::unique_ptr<_CFG, Unbinder>;

bool holds_code_page(_CFG* handle) {
  char* no_attrs[] = {const_cast<char*>(kSetenvType), nullptr};
  _CFGMessage* chain = nullptr;
  // A failed search reads as "not held", so the caller goes on to the modify and returns that
  // call's code instead.
  if (cfg_search_s(handle, kFrontEndDn, CFG_SCOPE_BASE, "", no_attrs, 0, &chain) != 0) return false;
  char** values =
      chain ? cfg_get_values(handle, cfg_first_entry(handle, chain), kSetenvType) : nullptr;
  bool found = false;
  // The whole value must match byte for byte; the same variable with another number does not count
  // as held.
  for (int i = 0; values && values[i]; ++i)
    found = found || std::strcmp(values[i], kCodePageSetting) == 0;
  cfg_value_free(values);
  cfg_msgfree(chain);
  return found;
}

int add_code_page(_CFG* handle) {
  char* setenv_values[] = {const_cast<char*>(kCodePageSetting), nullptr};
  // LDAP_MOD_ADD leaves the attribute's other values in place, so environment settings that are
  // already there survive.
  LDAPMod setenv_mod{LDAP_MOD_ADD, const_cast<char*>(kSetenvType), {setenv_values}};
  LDAPMod* mods[] = {&setenv_mod, nullptr};
  int rc = cfg_modify_s(handle, kFrontEndDn, mods);
  if (rc != 0) cfg_perror(handle, "cfg_modify_s");
  return rc;
}

}  // namespace

int add_front_end_entry() {
  Handle handle(cfg_init(nullptr, 0));
  if (!handle) return 88;
  if (cfg_bind_s(handle.get(), nullptr, nullptr, LDAP_AUTH_SIMPLE) != 0)
    cfg_perror(handle.get(), "cfg_cind_s");
  char* setenv_values[] = {const_cast<char*>(kCodePageSetting), nullptr};
  char* cn_values[] = {const_cast<char*>("Front End"), nullptr};
  char* class_values[] = {const_cast<char*>("top"), const_cast<char*>("zorvex-slapdFrontEnd"),
                          nullptr};
  LDAPMod setenv_mod{LDAP_MOD_ADD, const_cast<char*>(kSetenvType), {setenv_values}};
  LDAPMod cn_mod{LDAP_MOD_ADD, const_cast<char*>("cn"), {cn_values}};
  LDAPMod class_mod{LDAP_MOD_ADD, const_cast<char*>("objectClass"), {class_values}};
  LDAPMod* mods[] = {&setenv_mod, &cn_mod, &class_mod, nullptr};
  int rc = cfg_add_s(handle.get(), kFrontEndDn, mods);
  if (rc == LDAP_ALREADY_EXISTS)
    return holds_code_page(handle.get()) ? 0 : add_code_page(handle.get());
  if (rc != 0) cfg_perror(handle.get(), "cfg_add_s");
  return rc;
}

}  // namespace lda::setup
