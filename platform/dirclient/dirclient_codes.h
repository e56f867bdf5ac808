/* dirclient: the result-code mapping between OpenLDAP's client library and the result
 * codes this system uses.
 *
 * OpenLDAP numbers its client-side errors negatively (LDAP_SERVER_DOWN is -1); the
 * system's callers, tables and messages use the positive codes 81 to 97. Every code that
 * comes back from libldap passes through dirclient_result_code once; texts are fetched
 * with dirclient_err2string, which maps back only to ask libldap for the text.
 */
#ifndef LDA_DIRCLIENT_CODES_H
#define LDA_DIRCLIENT_CODES_H

#ifdef __cplusplus
extern "C" {
#endif

enum {
  DIRCLIENT_SERVER_DOWN = 81,
  DIRCLIENT_LOCAL_ERROR = 82,
  DIRCLIENT_ENCODING_ERROR = 83,
  DIRCLIENT_DECODING_ERROR = 84,
  DIRCLIENT_TIMEOUT = 85,
  DIRCLIENT_AUTH_UNKNOWN = 86,
  DIRCLIENT_FILTER_ERROR = 87,
  DIRCLIENT_USER_CANCELLED = 88,
  DIRCLIENT_PARAM_ERROR = 89,
  DIRCLIENT_NO_MEMORY = 90,
  DIRCLIENT_CONNECT_ERROR = 91,
  DIRCLIENT_NOT_SUPPORTED = 92,
  DIRCLIENT_CONTROL_NOT_FOUND = 93,
  DIRCLIENT_NO_RESULTS_RETURNED = 94,
  DIRCLIENT_MORE_RESULTS_TO_RETURN = 95,
  DIRCLIENT_CLIENT_LOOP = 96,
  DIRCLIENT_REFERRAL_LIMIT_EXCEEDED = 97
};

/* OpenLDAP's code (negative client codes included) as the system's code. */
int dirclient_result_code(int openldap_code);

/* The system's code as OpenLDAP numbers it (81..97 become -1..-17). */
int dirclient_openldap_code(int code);

/* The text of a system code: libldap's text for the same condition. Static storage. */
const char* dirclient_err2string(int code);

#ifdef __cplusplus
}
#endif

#endif
