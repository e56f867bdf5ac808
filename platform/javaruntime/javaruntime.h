/* javaruntime: starts a Java program inside the calling process.
 *
 * callJava loads <java home>/lib/server/libjvm.so with dlopen, creates the virtual machine
 * with the block's class path, library path and locale, and calls the static
 * main(String[]) of the named class with the caller's arguments. Arguments are taken as
 * UTF-8 and handed over as UTF-16 (characters beyond U+FFFF arrive whole); an argument
 * that is not well-formed UTF-8 is refused.
 *
 * When the Java program calls System.exit(n), the process ends with n there and then
 * (standard output is flushed first); callJava does not return. One virtual machine per
 * process: call it once.
 */
#ifndef LDA_JAVARUNTIME_H
#define LDA_JAVARUNTIME_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct JavaRuntimeBlock {
  const char* classPath; /* entries joined by ":" */
  int versionMajor;      /* the Java version the program requires */
  int versionMinor;
  int versionMicro;
  const char* javaHome;     /* null: ENV_JAVA, else JAVA_HOME, else where `java` lies */
  const char* locPathEntry; /* "LOCPATH=<dir>" put into the environment, or null */
  const char* localeName;   /* e.g. "en_US.UTF-8": user.language and user.country */
  const char* libraryPath;  /* java.library.path (the natives), or null */
  const char* programName;  /* cfgtool.program: which launcher started the program, or null */
} JavaRuntimeBlock;

/* Results: 0 the program's main returned; 2 no Java runtime library could be loaded;
 * 3 the virtual machine could not be created; 4 the class or its static main is missing,
 * or an argument is not UTF-8; 5 main threw. */
enum {
  JAVARUNTIME_OK = 0,
  JAVARUNTIME_NO_LIBRARY = 2,
  JAVARUNTIME_NO_VM = 3,
  JAVARUNTIME_NO_MAIN = 4,
  JAVARUNTIME_THREW = 5
};

int callJava(const JavaRuntimeBlock* block, const char* className, int argc, char** argv);

#ifdef __cplusplus
}
#endif

#endif
