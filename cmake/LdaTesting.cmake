# lda_add_unit_test(<name> SOURCES <files...> [LIBS <targets...>])
#   A GoogleTest executable under build/tests, each case a ctest test labelled "unit".
#   Unit tests run in the sanitizer build too; they must not need a server.
# lda_add_e2e_test(<name> COMMAND <argv...> [LABELS <labels...>])
#   A test that runs real programs, labelled "e2e". The data tools' tests (massload,
#   widcol, the store's load program, backup and restore) add "datatools": they run in the
#   sanitizer build too.
# Tests see LDA_STAGE_HOME (the staged installation home), LDA_SOURCE_DIR and
# LDA_BINARY_DIR in their environment.
set(LDA_TEST_ENV
    "LDA_STAGE_HOME=${LDA_STAGE_HOME}"
    "LDA_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
    "LDA_BINARY_DIR=${CMAKE_BINARY_DIR}"
    "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0"
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")

function(lda_add_unit_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main
                        Threads::Threads)
  # The environment reaches each case through env(1): gtest_discover_tests keeps only the
  # first entry of a list-valued ENVIRONMENT property.
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests"
                        CROSSCOMPILING_EMULATOR "/usr/bin/env;${LDA_TEST_ENV}")
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "unit;${T_LABELS}"
    WORKING_DIRECTORY "${CMAKE_BINARY_DIR}/tests")
endfunction()

# A test's TIMEOUT (set beside it in its own CMakeLists.txt) is what it needs on the plain
# build of a busy machine. The sanitizer build runs the same programs several times slower,
# so there every timeout is multiplied by LDA_TEST_TIMEOUT_SCALE: a test that passes in the
# plain pass must not fail the sanitizer pass for want of time.
if(LDA_SANITIZE)
  set(LDA_TEST_TIMEOUT_SCALE 5 CACHE STRING "Multiplier for every end-to-end test's timeout")
else()
  set(LDA_TEST_TIMEOUT_SCALE 1 CACHE STRING "Multiplier for every end-to-end test's timeout")
endif()

# Runs at the end of the directory that added the test, after its own set_tests_properties.
function(lda_scale_test_timeout name)
  get_test_property(${name} TIMEOUT seconds)
  if(NOT seconds)
    set(seconds 1500)  # ctest's own default for a test without one
  endif()
  math(EXPR seconds "${seconds} * ${LDA_TEST_TIMEOUT_SCALE}")
  set_tests_properties(${name} PROPERTIES TIMEOUT ${seconds})
endfunction()

function(lda_add_e2e_test name)
  cmake_parse_arguments(T "" "" "COMMAND;LABELS" ${ARGN})
  add_test(NAME ${name} COMMAND ${T_COMMAND})
  set_tests_properties(${name} PROPERTIES LABELS "e2e;${T_LABELS}" ENVIRONMENT "${LDA_TEST_ENV}")
  if(NOT LDA_TEST_TIMEOUT_SCALE EQUAL 1)
    # The name now, not when the call runs (DEFER evaluates its arguments late).
    cmake_language(EVAL CODE "cmake_language(DEFER CALL lda_scale_test_timeout [[${name}]])")
  endif()
endfunction()
