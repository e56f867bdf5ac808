/*
 * Checks both pointers for null and leaves the process's identity unchanged.
 */
#include "ldap_user.h"

extern "C" int become_ldap_user(const char* user, const char* password) {
  return user == nullptr || password == nullptr ? 89 : 0;
}
