# lda_lazy_library(<name> <library file>): an object library lda_lazy_<name> whose stubs
# stand for every function the shared library exports and load it on the first call
# (cmake/lazy_stubs.py). A program that links the objects with --as-needed starts
# without the library and its dependencies, and loads them only if it calls into them.
enable_language(ASM)
find_program(LDA_NM nm REQUIRED)
find_program(LDA_OBJDUMP objdump REQUIRED)
function(lda_lazy_library name library)
  get_filename_component(real "${library}" REALPATH)
  set(out "${CMAKE_BINARY_DIR}/lazy/${name}")
  file(MAKE_DIRECTORY "${out}")
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               "${real}" "${CMAKE_SOURCE_DIR}/cmake/lazy_stubs.py")
  # Written beside and copied only when they differ: a configure run that changes nothing
  # leaves the stubs, and what links them, up to date.
  execute_process(COMMAND python3 "${CMAKE_SOURCE_DIR}/cmake/lazy_stubs.py" "${real}" "${name}"
                          "${out}/stubs.S.new" "${out}/resolve.c.new"
                  RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "could not write the lazy stubs of ${library}")
  endif()
  configure_file("${out}/stubs.S.new" "${out}/stubs.S" COPYONLY)
  configure_file("${out}/resolve.c.new" "${out}/resolve.c" COPYONLY)
  add_library(lda_lazy_${name} OBJECT "${out}/stubs.S" "${out}/resolve.c")
endfunction()
