# lda_add_catalog(<name> SOURCE <file.msg> [LOCALE <dir>] [DEPENDS <files...>])
#
# Builds the X/Open message catalogue <name>.cat from a gencat source into the staged
# home's nls/msg/<locale>/ (default locale directory "enus1252") and installs it there.
# gencat checks every byte against the locale it runs in, so it always runs under
# C.UTF-8: sources are UTF-8 or ASCII. A target named catalog_<name>_<locale> is made;
# ALL builds every catalogue.
function(lda_add_catalog name)
  cmake_parse_arguments(CAT "" "SOURCE;LOCALE" "DEPENDS" ${ARGN})
  if(NOT CAT_SOURCE)
    message(FATAL_ERROR "lda_add_catalog(${name}): SOURCE is required")
  endif()
  if(NOT CAT_LOCALE)
    set(CAT_LOCALE enus1252)
  endif()
  if(NOT IS_ABSOLUTE "${CAT_SOURCE}")
    set(CAT_SOURCE "${CMAKE_CURRENT_SOURCE_DIR}/${CAT_SOURCE}")
  endif()
  set(out_dir "${LDA_STAGE_HOME}/nls/msg/${CAT_LOCALE}")
  set(out "${out_dir}/${name}.cat")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${out_dir}"
    COMMAND ${CMAKE_COMMAND} -E remove -f "${out}"
    COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C.UTF-8 LANG=C.UTF-8 gencat "${out}" "${CAT_SOURCE}"
    DEPENDS "${CAT_SOURCE}" ${CAT_DEPENDS}
    COMMENT "gencat ${name}.cat (${CAT_LOCALE})"
    VERBATIM)
  add_custom_target(catalog_${name}_${CAT_LOCALE} ALL DEPENDS "${out}")
  install(FILES "${out}" DESTINATION "nls/msg/${CAT_LOCALE}")
endfunction()
