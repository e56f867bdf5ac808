/*
 * Runs the main method of a Java class inside this process. callJava checks its arguments and
 * calls start, which picks a Java home, loads libjvm.so from it, turns the block's fields into
 * virtual machine options and creates the machine. run_main then finds the class, converts the
 * arguments and calls main. The outcome comes back as a JAVARUNTIME_ code, except that System.exit
 * ends the process in exit_hook.
 */
#include "javaruntime.h"

#include <dlfcn.h>
#include <jni.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "utf16.h"

namespace {

using CreateJavaVM = jint(JNICALL*)(JavaVM**, void**, void*);

bool is_directory(const std::string& path) {
  struct stat info {};
  return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Yields "/" both for a path directly under the root and for one without a slash.
std::string parent_of(const std::string& path) {
  std::string::size_type slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

// The JDK of the `java` found on PATH: <home>/bin/java, after every link is resolved.
std::string home_of_java_on_path() {
  const char* path = ::getenv("PATH");
  std::string dirs = path ? path : "";
  // For "a:b" (size 3) start takes the values 0 and 2, then 4 ends the loop. Comparing with <=
  // also visits an empty last entry.
  for (std::string::size_type start = 0; start <= dirs.size();) {
    std::string::size_type end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/java";
    char real[PATH_MAX];
    // Links are resolved first because java on PATH is often a link outside its JDK: a real path
    // of /opt/jdk/bin/java gives /opt/jdk.
    if (::access(candidate.c_str(), X_OK) == 0 && ::realpath(candidate.c_str(), real))
      return parent_of(parent_of(real));
    start = end + 1;
  }
  return {};
}

// javaHome from the block wins and is taken unchecked. An environment variable counts only if it
// names an existing directory; otherwise the next source is tried.
std::string choose_java_home(const JavaRuntimeBlock& block) {
  if (block.javaHome) return block.javaHome;
  for (const char* name : {"ENV_JAVA", "JAVA_HOME"}) {
    const char* value = ::getenv(name);
    if (value && is_directory(value)) return value;
  }
  return home_of_java_on_path();
}

// user.language and user.country from a locale name "ll_CC.codeset@modifier"; nothing for
// "C", "POSIX" or a name of another shape.
std::vector<std::string> locale_options(const char* locale_name) {
  std::string name = locale_name ? locale_name : "";
  // "de_DE.UTF-8@euro" is cut to "de_DE", giving language de and country DE. "de" gives the
  // language alone, and "C" and "POSIX" fail the length test below.
  name = name.substr(0, name.find_first_of(".@"));
  std::string::size_type underscore = name.find('_');
  std::string language = name.substr(0, underscore);
  if (language.size() < 2 || language.size() > 3) return {};
  for (char c : language)
    if (c < 'a' || c > 'z') return {};
  std::vector<std::string> options{"-Duser.language=" + language};
  if (underscore != std::string::npos && name.size() - underscore - 1 == 2)
    options.push_back("-Duser.country=" + name.substr(underscore + 1));
  return options;
}

// System.exit(n): the virtual machine hands the code here and expects the hook to end the
// process. Standard output may hold text the launcher wrote; the Java side flushed its own.
void JNICALL exit_hook(jint code) {
  // _exit runs no exit handlers and flushes no stdio buffers, so pending output has to be written
  // here.
  std::fflush(nullptr);
  ::_exit(code);
}

// argv[0] becomes the first Java argument, so the caller must leave out the program name. A null
// result means either a pending Java exception or a message already printed.
jobjectArray make_arguments(JNIEnv* env, int argc, char** argv) {
  jclass string_class = env->FindClass("java/lang/String");
  if (!string_class) return nullptr;
  jobjectArray array = env->NewObjectArray(argc, string_class, nullptr);
  for (int i = 0; array && i < argc; ++i) {
    std::optional<std::u16string> text = lda::utf8_to_utf16(argv[i]);
    if (!text) {
      std::fprintf(stderr, "Argument %d is not valid UTF-8 text.\n", i + 1);
      return nullptr;
    }
    // The length counts UTF-16 units, so a character beyond U+FFFF counts as two.
    jstring element = env->NewString(reinterpret_cast<const jchar*>(text->data()),
                                     static_cast<jsize>(text->size()));
    if (!element) return nullptr;
    env->SetObjectArrayElement(array, i, element);
    // Without this, each argument would hold a local reference until the native call ends, and the
    // room for those is limited.
    env->DeleteLocalRef(element);
  }
  return array;
}

int run_main(JNIEnv* env, const char* class_name, int argc, char** argv) {
  jclass main_class = env->FindClass(class_name);
  // Each lookup runs only if the one before succeeded, because most JNI functions must not be
  // called while an exception is pending.
  jmethodID main =
      main_class ? env->GetStaticMethodID(main_class, "main", "([Ljava/lang/String;)V") : nullptr;
  jobjectArray arguments = main ? make_arguments(env, argc, argv) : nullptr;
  if (!arguments) {
    // Invalid UTF-8 in an argument gets here without a pending exception.
    if (env->ExceptionCheck()) env->ExceptionDescribe();
    return JAVARUNTIME_NO_MAIN;
  }
  env->CallStaticVoidMethod(main_class, main, arguments);
  if (!env->ExceptionCheck()) return JAVARUNTIME_OK;
  // Prints the stack trace and also clears the exception.
  env->ExceptionDescribe();
  return JAVARUNTIME_THREW;
}

int start(const JavaRuntimeBlock& block, const char* class_name, int argc, char** argv) {
  std::string library = choose_java_home(block) + "/lib/server/libjvm.so";
  void* jvm = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  auto create = jvm ? reinterpret_cast<CreateJavaVM>(::dlsym(jvm, "JNI_CreateJavaVM")) : nullptr;
  if (!create) return JAVARUNTIME_NO_LIBRARY;

  // The environment keeps the entry's storage, so it is never freed.
  if (block.locPathEntry) ::putenv(::strdup(block.locPathEntry));

  std::vector<std::string> texts{std::string("-Djava.class.path=") +
                                 (block.classPath ? block.classPath : "")};
  if (block.libraryPath) texts.push_back(std::string("-Djava.library.path=") + block.libraryPath);
  if (block.programName) texts.push_back(std::string("-Dcfgtool.program=") + block.programName);
  for (std::string& option : locale_options(block.localeName)) texts.push_back(std::move(option));
  std::vector<JavaVMOption> options;
  // Taken only once texts is complete: growing the vector could move the strings and leave these
  // pointers dangling. texts must also outlive the create call.
  for (std::string& text : texts) options.push_back({text.data(), nullptr});
  options.push_back({const_cast<char*>("exit"), reinterpret_cast<void*>(&exit_hook)});

  JavaVMInitArgs init{};
  init.version = JNI_VERSION_1_8;
  init.nOptions = static_cast<jint>(options.size());
  init.options = options.data();
  JavaVM* vm = nullptr;
  JNIEnv* env = nullptr;
  // Java writes to the descriptors directly, so text buffered so far is flushed to appear ahead of
  // its output.
  std::fflush(nullptr);
  if (create(&vm, reinterpret_cast<void**>(&env), &init) != JNI_OK) return JAVARUNTIME_NO_VM;
  int result = run_main(env, class_name, argc, argv);
  vm->DestroyJavaVM();  // waits for the program's other threads
  return result;
}

}  // namespace

// Meant for one run per process, since the HotSpot machine cannot be created again after
// DestroyJavaVM. Exceptions stop here so that none reaches a C caller.
extern "C" int callJava(const JavaRuntimeBlock* block, const char* className, int argc,
                        char** argv) {
  if (!block || !className || argc < 0) return JAVARUNTIME_NO_MAIN;
  try {
    return start(*block, className, argc, argv);
  } catch (...) {
    return JAVARUNTIME_NO_VM;
  }
}
