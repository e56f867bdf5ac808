// The natives of the configuration program's class CfgSlapd: the directory server's
// database and administrator through srvadmin, the front-end entry through confkit, the
// host's name and locales, and the web key.
#include <langinfo.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "dirclient_locale.h"
#include "front_end_entry.h"
#include "locale_select.h"
#include "natives_support.h"
#include "registry.h"
#include "setupnative.h"
#include "srvadmin.h"
#include "web_key.h"

using lda::setup::guarded;
using lda::setup::java_string_or_empty;
using lda::setup::kTextRefused;
using lda::setup::utf8_of;

namespace {

constexpr const char* kBackend = SLAPD_BACKEND_RDBM;
// Also the alias by which delete_quarn knows the default database, and the instance name that
// ChangeLogExists asks about.
constexpr const char* kDefaultDbUser = "ldapquarn";
constexpr const char* kServerKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Zorvex\\LDAP\\Server";
constexpr const char* kTcpipKey =
    "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";
// 83,886,080 bytes, compared with the free space in room_for_store.
constexpr unsigned long long kMinimumStoreBytes = 80ull * 1024 * 1024;

// Why the last refused call was refused, as srvadmin said it (empty when it said nothing):
// what the configuration program shows in place of a bare code.
std::string g_last_failure;

// The default database password is a setting under the server key, "tw8k615" unless set.
std::string default_db_password() {
  // Read again on each call, so a changed setting counts at once; an empty value is treated as not
  // set.
  auto value = registry::Registry::open_default().get_string(kServerKey, "DefaultDbPassword");
  return value && !value->empty() ? *value : "tw8k615";
}

std::string home_or_empty(int long_form) {
  // GetLDAPHome's result is freed here after being copied; an empty string tells the callers that
  // no home was found.
  std::unique_ptr<char, decltype(&::free)> home(GetLDAPHome(long_form), &::free);
  return home ? home.get() : "";
}

// srvadmin's log output silenced for a call, the previous setting restored after.
template <typename Body>
auto hushed(Body body) {
  // The earlier value is put back rather than 0, so a hush set through SetLogHush outlasts the
  // call.
  int previous = slapd_log_getHush();
  slapd_log_setHush(1);
  auto result = body();
  slapd_log_setHush(previous);
  return result;
}

// File systems served over a network: a store there is refused.
bool is_network_file_system(long type) {
  // Matched against statfs's f_type. The FUSE number does not tell what is mounted behind it, so a
  // local FUSE file system is refused as well.
  static constexpr long kNetworkTypes[] = {
      0x6969,
      /* NFS */ 0x517B,
      /* SMB */ static_cast<long>(0xFF534D42), /* CIFS */
      static_cast<long>(0xFE534D42),
      /* SMB2 */ 0x564C,
      /* NCP */ 0x5346414F, /* AFS */
      0x73757245,
      /* Coda */ 0x01021997,
      /* 9P */ 0x00C36400, /* Ceph */
      0x65735546,          /* FUSE (sshfs and the like) */
  };
  for (long network : kNetworkTypes)
    if (type == network) return true;
  return false;
}

// The nearest existing directory of path (the store's place need not exist yet).
std::string existing_place(std::string path) {
  // Cuts one component at a time until something exists. With only /data present, "/data/db/new"
  // becomes "/data/db" and then "/data"; "/new" becomes "/"; a relative "new" runs empty and gives
  // ".".
  while (!path.empty() && ::access(path.c_str(), F_OK) != 0) {
    std::string::size_type slash = path.find_last_of('/');
    path = slash == std::string::npos ? "" : slash == 0 ? "/" : path.substr(0, slash);
  }
  return path.empty() ? "." : path;
}

bool room_for_store(const std::string& path) {
  std::string place = existing_place(path);
  struct statfs fs {};
  struct statvfs vfs {};
  // statfs supplies the type and statvfs the space. If either fails the answer is no, which
  // ConfigureQuarn reports with the same -3 as a full disk.
  if (::statfs(place.c_str(), &fs) != 0 || ::statvfs(place.c_str(), &vfs) != 0) return false;
  if (is_network_file_system(static_cast<long>(fs.f_type))) return false;
  // f_bavail counts the blocks open to ordinary users, in units of f_frsize. 20,480 blocks of 4096
  // bytes are exactly the minimum and pass. Widening before the multiplication keeps a large disk
  // from overflowing.
  return static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize >= kMinimumStoreBytes;
}

// The user's locale as a locale name, from the environment (no setlocale: the
// configuration program's threads share the C library's locale).
std::optional<std::string> user_locale() {
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = ::getenv(variable);
    // The first variable that is not empty decides alone: the later ones are not tried, whatever
    // the mapping makes of it.
    if (value && *value) return map_posix_locale(value);
  }
  return std::nullopt;
}

std::string convert_or_empty(int (*xlate)(const char*, char*, size_t), const std::string& text) {
  // Four output bytes for each input byte, plus 16 spare: a text of 3 bytes gets 28. A failed
  // conversion gives "", which callers cannot tell from an empty text.
  std::vector<char> out(text.size() * 4 + 16, '\0');
  return xlate(text.c_str(), out.data(), out.size()) == 0 ? std::string(out.data()) : "";
}

// ConfigureExistingQuarn's settings: the first failure is the result and undoes what was
// set (mask: 1 user, 2 instance, 4 alias).
int configure_existing(const std::string& user, const std::string& password,
                       const std::string& instance, const std::string& alias) {
  // The default database's single call is undone as a whole, hence all three bits; the other
  // branch starts over at 1.
  int mask = 7;
  int rc = 0;
  // Both the user and the password must be the defaults to get here; instance and alias are then
  // not used, and no front-end entry is added.
  if (user == kDefaultDbUser && password == default_db_password()) {
    rc = slapd_db_configure(kBackend, -1, -1);
  } else {
    mask = 1;
    rc = slapd_db_set_user(kBackend, user.c_str(), password.c_str());
    if (rc == 0) {
      // The mask grows before each step, so it covers the step being tried as well as those done.
      // If setting the instance fails, 3 clears user and instance and leaves the alias setting
      // untouched.
      mask = 3;
      rc = slapd_db_set_instance(kBackend, instance.c_str(), -1, -1);
    }
    if (rc == 0) {
      mask = 7;
      rc = slapd_db_set_alias(kBackend, alias.c_str(), -1, -1);
    }
    if (rc == 0) {
      // 1 means a UTF-8 database, which also needs the front-end entry. 0 ends in success without
      // one, and any other value is kept as the failure. Since the entry's code becomes rc, a
      // failed entry clears all three settings too.
      rc = slapd_is_quarndb_utf8(kBackend, user.c_str(), password.c_str(), instance.c_str(),
                                 alias.c_str(), -1, -1);
      rc = rc == 1 ? lda::setup::add_front_end_entry() : rc;
    }
  }
  if (rc != 0) slapd_db_clean_dbsettings(kBackend, mask);
  return rc;
}

int delete_quarn(const std::string& instance) {
  // Starts empty, so a lookup that writes nothing counts as "not the default database" below.
  char alias[256] = "";
  slapd_db_get_alias(instance.c_str(), alias, sizeof alias);
  // A database under any other alias is only disconnected: its settings are cleared and the
  // database itself is never dropped.
  if (std::string(alias) != kDefaultDbUser) {
    int state = 0;
    if (slapd_running(&state) == 0) slapd_stop();
    int rc = slapd_db_clean_dbsettings(kBackend, 7);
    // SLAPD_ALREADY_STOPPED is no failure here, so it is returned as 0.
    return rc == SLAPD_ALREADY_STOPPED ? 0 : rc;
  }
  // With nothing to drop, clearing the leftover settings is enough, and the result is 0 whatever
  // that call returns.
  if (slapd_db_exists(kBackend, -1, -1) == SLAPD_NO_DATABASE) {
    slapd_db_clean_dbsettings(kBackend, 7);
    return 0;
  }
  return slapd_db_drop(instance.c_str(), -1, -1);
}

std::vector<std::string> local_drives(int kind) {
  std::vector<std::string> drives;
  // The names are copied out before the list goes back to srvadmin's own free function; a null
  // list gives an empty vector.
  char** list = slapd_get_NT_local_drives(kind);
  for (int i = 0; list && list[i]; ++i) drives.push_back(list[i]);
  if (list) slapd_free_NT_local_drives(list);
  return drives;
}

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL Java_CfgSlapd_CheckSystemLocale(JNIEnv*, jobject) {
  return guarded<jint>(kTextRefused, [] { return ldap_set_locale(""); });
}

JNIEXPORT jstring JNICALL Java_CfgSlapd_getHostFQDN(JNIEnv* env, jobject) {
  return guarded<jstring>(nullptr, [&] {
    char host[512] = "";
    // The byte held back keeps the name terminated even when gethostname has to cut it.
    if (::gethostname(host, sizeof host - 1) != 0) return java_string_or_empty(env, "");
    auto domain = registry::Registry::open_default().get_string(kTcpipKey, "Domain");
    std::string name = host;
    // Leading blanks of the domain are skipped, and a missing or blank domain leaves the bare host
    // name. Host "ldap1" with domain " lab" gives "ldap1.lab".
    std::string::size_type start =
        domain ? domain->find_first_not_of(" \t\r\n") : std::string::npos;
    if (start != std::string::npos) name += "." + domain->substr(start);
    return java_string_or_empty(env, name);
  });
}

JNIEXPORT jstring JNICALL Java_CfgSlapd_GetSystemLocale(JNIEnv* env, jobject) {
  return guarded<jstring>(nullptr, [&] {
    // Hands back the variable's text as it stands, such as "de_DE.UTF-8", without the mapping that
    // getUserLocale applies.
    for (const char* variable : {"LC_ALL", "LANG"}) {
      const char* value = ::getenv(variable);
      if (value && *value) return java_string_or_empty(env, value);
    }
    return java_string_or_empty(env, "");
  });
}

JNIEXPORT jint JNICALL Java_CfgSlapd_SetAdminDNPW(JNIEnv* env, jobject, jstring dn,
                                                  jstring password) {
  return guarded<jint>(kTextRefused, [&] {
    ldap_set_locale("");
    std::optional<std::string> dn_text = utf8_of(env, dn);
    std::optional<std::string> password_text = utf8_of(env, password);
    // Room for the text in the local code page, which is the form srvadmin is given. A missing
    // text still gets one byte, so the buffer is a valid empty string.
    std::vector<char> local_dn(dn_text ? dn_text->size() * 4 + 16 : 1, '\0');
    std::vector<char> local_password(password_text ? password_text->size() * 4 + 16 : 1, '\0');
    // Stays the result when a text is missing or cannot be converted; srvadmin is then not called.
    int rc = kTextRefused;
    if (dn_text && password_text &&
        ldap_xlate_utf8_to_local(dn_text->c_str(), local_dn.data(), local_dn.size()) == 0 &&
        ldap_xlate_utf8_to_local(password_text->c_str(), local_password.data(),
                                 local_password.size()) == 0)
      rc = slapd_set_ssl_v2_ciphers(kBackend, local_dn.data(), local_password.data(),
                                    slapd_credential_check(local_dn.data()));
    ::explicit_bzero(local_password.data(), local_password.size());
    // The second of the two readable copies made here; the converted one has just been zeroed.
    // Both are wiped whether or not the call succeeded.
    if (password_text) lda::setup::wipe(*password_text);
    return rc;
  });
}

JNIEXPORT jstring JNICALL Java_CfgSlapd_GetAdminDN(JNIEnv* env, jobject) {
  return guarded<jstring>(nullptr, [&] {
    char dn[1024] = "";
    if (slapd_get_ssl_v2_ciphers(kBackend, dn, sizeof dn, slapd_credential_check(dn)) != 0)
      return java_string_or_empty(env, "");
    ldap_set_locale("");
    // srvadmin's DN is in the local code page, so it is converted before it becomes a Java string.
    return java_string_or_empty(env, convert_or_empty(ldap_xlate_local_to_utf8, dn));
  });
}

JNIEXPORT jobjectArray JNICALL Java_CfgSlapd_GetReservedDNs(JNIEnv* env, jobject) {
  return guarded<jobjectArray>(nullptr, [&]() -> jobjectArray {
    const char* const* list = slapd_get_reserved_dns();
    jclass string_class = list ? env->FindClass("java/lang/String") : nullptr;
    if (!string_class) return nullptr;
    jsize count = 0;
    while (list[count]) ++count;
    // One element more than there are DNs: the last is an empty string that marks the end. Three
    // DNs give a length of 4, with "" at index 3.
    jobjectArray array = env->NewObjectArray(count + 1, string_class, nullptr);
    for (jsize i = 0; array && i <= count; ++i) {
      jstring element = java_string_or_empty(env, i < count ? list[i] : "");
      // A half-filled array is never returned.
      if (!element) return nullptr;
      env->SetObjectArrayElement(array, i, element);
      // Released on each turn, so a long list does not fill the table of local references.
      env->DeleteLocalRef(element);
    }
    return array;
  });
}

JNIEXPORT jint JNICALL Java_CfgSlapd_ValidateDN(JNIEnv* env, jobject, jstring dn) {
  return guarded<jint>(kTextRefused, [&] {
    std::optional<std::string> text = utf8_of(env, dn);
    return text ? slapd_validate_utf8_dn(text->c_str()) : kTextRefused;
  });
}

JNIEXPORT jint JNICALL Java_CfgSlapd_NewEncryptionKey(JNIEnv*, jobject) {
  return guarded<jint>(-1, [] {
    std::string home = home_or_empty(0);
    return home.empty() ? -1 : lda::setup::write_new_web_key(lda::setup::web_key_directory(home));
  });
}

JNIEXPORT jint JNICALL Java_CfgSlapd_CheckEncryptionKey(JNIEnv*, jobject) {
  return guarded<jint>(1, [] {
    std::string home = home_or_empty(0);
    // The condition is the whole "or": no home, or a key that is needed, gives 1. The key
    // directory is looked at only when there is a home.
    return home.empty() || lda::setup::web_key_needed(lda::setup::web_key_directory(home)) ? 1 : 0;
  });
}

JNIEXPORT jint JNICALL Java_CfgSlapd_SetLogHush(JNIEnv*, jobject, jint on) {
  slapd_log_setHush(on);
  return 0;
}

JNIEXPORT jint JNICALL Java_CfgSlapd_GetLogHush(JNIEnv*, jobject) { return slapd_log_getHush(); }

JNIEXPORT jint JNICALL Java_CfgSlapd_SetCgiMode(JNIEnv* env, jobject, jint mode, jstring text) {
  return guarded<jint>(kTextRefused, [&] {
    std::optional<std::string> value = utf8_of(env, text);
    return value ? slapd_log_set_CGImode(mode, value->c_str()) : kTextRefused;
  });
}

JNIEXPORT jint JNICALL Java_CfgSlapd_GetCgiMode(JNIEnv*, jobject) {
  return slapd_log_get_CGImode();
}

JNIEXPORT jint JNICALL Java_CfgSlapd_ConfigureQuarn(JNIEnv* env, jobject, jstring path, jint utf8) {
  return guarded<jint>(kTextRefused, [&] {
    std::optional<std::string> place = utf8_of(env, path);
    if (!place) return kTextRefused;
    // Checked before anything is created. -3 stands for too little room, a network file system or
    // a place that cannot be examined.
    if (!room_for_store(*place)) return -3;
    int rc = slapd_db_create_instance(place->c_str(), utf8, -1, -1);
    // Only a UTF-8 database needs the front-end entry. If adding it fails, its code is returned
    // and the new database stays.
    if (rc != 0 || utf8 == 0) return rc;
    return lda::setup::add_front_end_entry();
  });
}

JNIEXPORT jint JNICALL Java_CfgSlapd_ConfigureExistingQuarn(JNIEnv* env, jobject, jstring user,
                                                            jstring password, jstring instance,
                                                            jstring alias) {
  return guarded<jint>(kTextRefused, [&] {
    auto u = utf8_of(env, user), p = utf8_of(env, password), i = utf8_of(env, instance),
         a = utf8_of(env, alias);
    // All four texts must be readable, or nothing is set.
    int rc = u && p && i && a ? configure_existing(*u, *p, *i, *a) : kTextRefused;
    // Outside the condition above, so the password is wiped even when another text was refused.
    if (p) lda::setup::wipe(*p);
    return rc;
  });
}

JNIEXPORT jint JNICALL Java_CfgSlapd_CleanDBSettings(JNIEnv*, jobject) {
  // 7 is user, instance and alias together, as in configure_existing's mask.
  return slapd_db_clean_dbsettings(kBackend, 7);
}

JNIEXPORT jboolean JNICALL Java_CfgSlapd_CheckDBInstance(JNIEnv* env, jobject, jstring a,
                                                         jstring b) {
  return guarded<jboolean>(JNI_FALSE, [&] {
    auto instance = utf8_of(env, a), alias = utf8_of(env, b);
    if (!instance || !alias) return JNI_FALSE;
    // A "no" is an ordinary answer to this question, so srvadmin's log is kept quiet while asking.
    return hushed([&] { return slapd_db_query_instance(instance->c_str(), alias->c_str()) == 0; })
               ? JNI_TRUE
               : JNI_FALSE;
  });
}

JNIEXPORT jstring JNICALL Java_CfgSlapd_CheckDBConnect(JNIEnv* env, jobject, jstring a, jstring b,
                                                       jstring c) {
  return guarded<jstring>(nullptr, [&] {
    // Java passes the alias first, while srvadmin takes the instance first; CheckDBInstance has
    // the instance first on both sides.
    auto alias = utf8_of(env, a), instance = utf8_of(env, b), user = utf8_of(env, c);
    char buffer[256] = "";
    bool ok = alias && instance && user && hushed([&] {
                return slapd_db_connect_info(instance->c_str(), alias->c_str(), user->c_str(),
                                             buffer, sizeof buffer) == 0;
              });
    // An empty string stands for both an unreadable argument and a failed connection.
    return java_string_or_empty(env, ok ? buffer : "");
  });
}

JNIEXPORT jint JNICALL Java_CfgSlapd_StartStopDefDb(JNIEnv*, jobject, jint what) {
  switch (what) {
    case 1:
      return slapd_db_start_defdb();
    case 2:
      return slapd_db_stop_defdb();
    case 3:
      return slapd_db_restart_defdb();
    default:
      // An unknown request does nothing and still returns 0.
      return 0;
  }
}

JNIEXPORT jint JNICALL Java_CfgSlapd_DeleteQuarn(JNIEnv* env, jobject, jstring instance) {
  return guarded<jint>(kTextRefused, [&] {
    std::optional<std::string> name = utf8_of(env, instance);
    return name ? delete_quarn(*name) : kTextRefused;
  });
}

JNIEXPORT jstring JNICALL Java_CfgSlapd_GetLDAPDir(JNIEnv* env, jobject, jint long_form) {
  return guarded<jstring>(nullptr,
                          [&] { return java_string_or_empty(env, home_or_empty(long_form)); });
}

JNIEXPORT jstring JNICALL Java_CfgSlapd_GetDBName(JNIEnv* env, jobject, jstring instance) {
  return guarded<jstring>(nullptr, [&] {
    std::optional<std::string> name = utf8_of(env, instance);
    char alias[256] = "";
    // Only a refused name or SLAPD_NOT_SET empties the result; after any other code the buffer is
    // returned as srvadmin left it.
    if (!name || slapd_db_get_alias(name->c_str(), alias, sizeof alias) == SLAPD_NOT_SET)
      *alias = '\0';
    return java_string_or_empty(env, alias);
  });
}

JNIEXPORT jint JNICALL Java_CfgSlapd_ChangeDBUserPW(JNIEnv* env, jobject, jstring password) {
  return guarded<jint>(kTextRefused, [&] {
    std::optional<std::string> text = utf8_of(env, password);
    int rc = text ? slapd_db_reset_dbpw(text->c_str()) : kTextRefused;
    if (text) lda::setup::wipe(*text);
    return rc;
  });
}

JNIEXPORT jboolean JNICALL Java_CfgSlapd_ChangeLogExists(JNIEnv*, jobject) {
  return guarded<jboolean>(JNI_FALSE, [] {
    char buffer[256] = "";
    return hushed([&] {
      // The change log counts as existing when the default user can get connection details for the
      // alias "ldapclog" in the default instance.
      return slapd_db_connect_info(kDefaultDbUser, "ldapclog", kDefaultDbUser, buffer,
                                   sizeof buffer) == 0;
    })
               ? JNI_TRUE
               : JNI_FALSE;
  });
}

JNIEXPORT jint JNICALL Java_CfgSlapd_ConfigureChangeLog(JNIEnv*, jobject, jint size) {
  return slapd_db_create_changelog(size);
}

JNIEXPORT jint JNICALL Java_CfgSlapd_DropChangeLog(JNIEnv*, jobject) {
  // srvadmin writes why a drop is refused (who holds the database) to a scratch file, kept
  // for LastFailure.
  g_last_failure.clear();
  // The file lives in memory and has no path to clean up. If it cannot be made, the drop still
  // goes ahead with -1 in its place, and a refusal then leaves no reason.
  const int reasons = ::memfd_create("drop-reasons", MFD_CLOEXEC);
  const int rc = slapd_db_drop_changelog(-1, reasons);
  // Writing left the file offset at the end, so without the rewind the read would return nothing.
  if (rc != 0 && reasons >= 0 && ::lseek(reasons, 0, SEEK_SET) == 0) {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(reasons, buffer, sizeof buffer)) > 0)
      g_last_failure.append(buffer, static_cast<std::size_t>(n));
    // Takes off any run of closing newlines and full stops: "in use.\n" becomes "in use".
    while (!g_last_failure.empty() &&
           (g_last_failure.back() == '\n' || g_last_failure.back() == '.'))
      g_last_failure.pop_back();
  }
  if (reasons >= 0) ::close(reasons);
  return rc;
}

JNIEXPORT jstring JNICALL Java_CfgSlapd_LastFailure(JNIEnv* env, jobject) {
  // Reading does not clear the text: it stays until the next DropChangeLog, the one call that sets
  // it.
  return guarded<jstring>(nullptr, [&] { return java_string_or_empty(env, g_last_failure); });
}

JNIEXPORT jint JNICALL Java_CfgSlapd_Backup2LDIF(JNIEnv* env, jobject, jstring a, jstring b) {
  return guarded<jint>(kTextRefused, [&] {
    auto backend = utf8_of(env, a), file = utf8_of(env, b);
    return backend && file ? slapd_db_backup_to_LDIF(backend->c_str(), file->c_str(), -1, -1)
                           : kTextRefused;
  });
}

JNIEXPORT jint JNICALL Java_CfgSlapd_BackupQuarn(JNIEnv* env, jobject, jstring a, jstring b,
                                                 jstring c) {
  return guarded<jint>(kTextRefused, [&] {
    auto instance = utf8_of(env, a), directory = utf8_of(env, b), log = utf8_of(env, c);
    return instance && directory && log
               ? slapd_db_backup_Quarn(instance->c_str(), directory->c_str(), log->c_str())
               : kTextRefused;
  });
}

JNIEXPORT jstring JNICALL Java_CfgSlapd_GetNTLocalDrives(JNIEnv* env, jobject, jint kind) {
  return guarded<jstring>(nullptr, [&] {
    std::string joined;
    // Each name is followed by the separator, the last one too: two drives give "a|b|", none gives
    // an empty string.
    for (const std::string& drive : local_drives(kind)) joined += drive + "|";
    ldap_set_locale("");
    return java_string_or_empty(env, convert_or_empty(ldap_xlate_local_to_utf8, joined));
  });
}

JNIEXPORT jboolean JNICALL Java_CfgSlapd_ValidNTLocalDrive(JNIEnv*, jobject, jchar drive,
                                                           jint kind) {
  return guarded<jboolean>(JNI_FALSE, [&] {
    // Compares only the first character of each place, without regard to case. A jchar can reach
    // 0xFFFF, so the limit of 0x80 keeps toupper within the range it accepts, and a character
    // beyond ASCII never matches.
    for (const std::string& place : local_drives(kind))
      if (!place.empty() && drive < 0x80 &&
          std::toupper(static_cast<unsigned char>(place[0])) == std::toupper(drive))
        return JNI_TRUE;
    return JNI_FALSE;
  });
}

JNIEXPORT jstring JNICALL Java_CfgSlapd_getUserLocale(JNIEnv* env, jobject) {
  return guarded<jstring>(nullptr, [&] {
    // With none of the locale variables set, the choice is made from the installed locales with no
    // wish given.
    return java_string_or_empty(env, get_best_locale(user_locale(), get_installed_locales()));
  });
}

}  // extern "C"
