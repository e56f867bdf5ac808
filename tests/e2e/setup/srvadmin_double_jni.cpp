// The natives of the test class SrvadminDouble: scripting srvadmin's double from Java.
#include <jni.h>

#include <sstream>
#include <string>
#include <vector>

#include "jni_text.h"
#include "srvadmin_double.h"

namespace {

// A string for which utf8_of yields no value reads as empty text, so the natives below need no
// check of their own.
std::string text_of(JNIEnv* env, jstring text) {
  return lda::setup::utf8_of(env, text).value_or("");
}

// The comma goes before a part once out holds something: C and D give "C,D". For parts that are
// neither empty nor contain a comma, split reverses it.
std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) out += (out.empty() ? "" : ",") + part;
  return out;
}

// Empty text gives an empty list, not one empty part, because getline fails at once; "C,D," gives
// two parts.
std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, ',');) parts.push_back(part);
  return parts;
}

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL Java_SrvadminDouble_reset(JNIEnv*, jclass) {
  srvadmin_double::reset();
  return 0;
}

JNIEXPORT jint JNICALL Java_SrvadminDouble_script(JNIEnv* env, jclass, jstring operation, jint rc) {
  srvadmin_double::script(text_of(env, operation), rc);
  return 0;
}

JNIEXPORT jint JNICALL Java_SrvadminDouble_scriptSequence(JNIEnv* env, jclass, jstring operation,
                                                          jintArray codes) {
  // The vector takes the array's length first, since GetIntArrayRegion copies into memory that
  // must already be there. An empty array gives an empty sequence. The cast relies on jint and int
  // both being 32 bits wide.
  std::vector<int> list(static_cast<std::size_t>(env->GetArrayLength(codes)));
  env->GetIntArrayRegion(codes, 0, static_cast<jsize>(list.size()),
                         reinterpret_cast<jint*>(list.data()));
  srvadmin_double::script_sequence(text_of(env, operation), list);
  return 0;
}

JNIEXPORT jint JNICALL Java_SrvadminDouble_calls(JNIEnv* env, jclass, jstring operation) {
  return srvadmin_double::calls(text_of(env, operation));
}

JNIEXPORT jint JNICALL Java_SrvadminDouble_outstanding(JNIEnv*, jclass) {
  return srvadmin_double::outstanding_lists();
}

// Returns 1 for an unknown field and changes nothing. The text for hush and run_state must begin
// with a number, as std::stoi throws otherwise; drives takes a comma-separated list.
JNIEXPORT jint JNICALL Java_SrvadminDouble_set(JNIEnv* env, jclass, jstring field, jstring value) {
  srvadmin_double::State& s = srvadmin_double::state();
  std::string name = text_of(env, field), text = text_of(env, value);
  if (name == "alias")
    s.alias = text;
  else if (name == "instance")
    s.instance = text;
  else if (name == "db_user")
    s.db_user = text;
  else if (name == "admin_dn")
    s.admin_dn = text;
  else if (name == "admin_password")
    s.admin_password = text;
  else if (name == "hush")
    s.hush = std::stoi(text);
  else if (name == "run_state")
    s.run_state = std::stoi(text);
  else if (name == "drives")
    s.drives = split(text);
  else
    return 1;
  return 0;
}

// Takes the same field names as set and gives numbers and lists back in the text form that set
// accepts. An unknown field reads as an empty string.
JNIEXPORT jstring JNICALL Java_SrvadminDouble_get(JNIEnv* env, jclass, jstring field) {
  const srvadmin_double::State& s = srvadmin_double::state();
  std::string name = text_of(env, field), value;
  if (name == "alias")
    value = s.alias;
  else if (name == "instance")
    value = s.instance;
  else if (name == "db_user")
    value = s.db_user;
  else if (name == "admin_dn")
    value = s.admin_dn;
  else if (name == "admin_password")
    value = s.admin_password;
  else if (name == "hush")
    value = std::to_string(s.hush);
  else if (name == "run_state")
    value = std::to_string(s.run_state);
  else if (name == "drives")
    value = join(s.drives);
  return lda::setup::java_string(env, value);
}

}  // extern "C"
