/* How the CGI programs load the directory client (libldap), which they do on its first
   call (cmake/LdaLazyLibrary.cmake). Loading it loads its TLS library and its SASL library,
   and both would set themselves up for everything they offer, on every request that talks
   to the server:
   - GnuTLS initialises itself when it is loaded (random generator, PKCS#11 modules). The
     directory client calls gnutls_global_init() itself before its first TLS connection, so
     the implicit set-up is switched off for the load: a page that never makes a TLS
     connection never pays for it.
   - The SASL library loads every installed mechanism plug-in (Kerberos among them) when
     the client library starts. These programs bind with simple binds only, so SASL gets
     an empty plug-in path.
   Nothing else changes: the same library, the same calls, the same results. */
#include <dlfcn.h>
#include <stdlib.h>

#define kGnutlsNoImplicitInit "GNUTLS_NO_IMPLICIT_INIT"
#define kSaslPathTypePlugin 0 /* SASL_PATH_TYPE_PLUGIN of <sasl/sasl.h> */

static int implicitInitSwitchedOff;

void lda_lazy_ldap_loading(void) {
  if (getenv(kGnutlsNoImplicitInit) != NULL) return;
  implicitInitSwitchedOff = setenv(kGnutlsNoImplicitInit, "1", 1) == 0;
}

void lda_lazy_ldap_loaded(void* handle) {
  /* The variable is only for the load: child programs never see it. */
  if (implicitInitSwitchedOff) unsetenv(kGnutlsNoImplicitInit);
  int (*setPath)(int, const char*) = (int (*)(int, const char*))dlsym(handle, "sasl_set_path");
  if (setPath != NULL) setPath(kSaslPathTypePlugin, "");
}
