# The JDK: javac and jar for our Java programs, the JNI headers for the natives and the
# runtime loader. FindJNI does not look in every Debian JDK directory by itself, so
# JAVA_HOME is taken from javac's real path before it runs.
find_package(Java 17 REQUIRED COMPONENTS Development)
include(UseJava)
if(NOT DEFINED ENV{JAVA_HOME})
  get_filename_component(lda_javac_real "${Java_JAVAC_EXECUTABLE}" REALPATH)
  get_filename_component(lda_java_bin "${lda_javac_real}" DIRECTORY)
  get_filename_component(lda_java_home "${lda_java_bin}" DIRECTORY)
  set(ENV{JAVA_HOME} "${lda_java_home}")
endif()
find_package(JNI REQUIRED COMPONENTS JVM)
set(LDA_JAVA_HOME "$ENV{JAVA_HOME}" CACHE PATH "The JDK that <home>/jre links to")

# Headers only: the runtime is loaded with dlopen, never linked.
add_library(lda_jni_headers INTERFACE)
target_include_directories(lda_jni_headers INTERFACE ${JNI_INCLUDE_DIRS})
