/*
 * Translates client error codes by reflection about 80, so -1 becomes 81 and 97 becomes -17; codes
 * outside those ranges pass unchanged.
 */
#include "dirclient_codes.h"

#include <ldap.h>

extern "C" int dirclient_result_code(int openldap_code) {
  if (openldap_code <= -1 && openldap_code >= -17) return 80 - openldap_code;
  return openldap_code;
}

extern "C" int dirclient_openldap_code(int code) {
  if (code >= DIRCLIENT_SERVER_DOWN && code <= DIRCLIENT_REFERRAL_LIMIT_EXCEEDED) return 80 - code;
  return code;
}

extern "C" const char* dirclient_err2string(int code) {
  return ldap_err2string(dirclient_openldap_code(code));
}
