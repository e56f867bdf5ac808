# lda_stage_files(<target> BASE <dir> DESTINATION <dir below the home> [NO_INSTALL]
#                 FILES <relative...>)
#
# Copies data files into the staged home (build/home/<DESTINATION>/<relative path>) when
# they change, through a target <target> that ALL builds, and installs them to the same
# place below the install prefix. NO_INSTALL stages only: for files a home keeps as its
# own (the configuration), which an installation over an existing home must not replace.
# KEEP_PRIVATE installs a file only where the home has none yet, readable by its owner
# only (task status files: a reinstallation keeps the tasks' results).
function(lda_stage_files target)
  cmake_parse_arguments(S "NO_INSTALL;KEEP_PRIVATE" "BASE;DESTINATION" "FILES" ${ARGN})
  set(staged "")
  foreach(file IN LISTS S_FILES)
    get_filename_component(directory "${file}" DIRECTORY)
    set(out_dir "${LDA_STAGE_HOME}/${S_DESTINATION}")
    if(directory)
      set(out_dir "${out_dir}/${directory}")
    endif()
    get_filename_component(name "${file}" NAME)
    add_custom_command(
      OUTPUT "${out_dir}/${name}"
      COMMAND ${CMAKE_COMMAND} -E make_directory "${out_dir}"
      COMMAND ${CMAKE_COMMAND} -E copy "${S_BASE}/${file}" "${out_dir}/${name}"
      DEPENDS "${S_BASE}/${file}"
      VERBATIM)
    list(APPEND staged "${out_dir}/${name}")
    if(S_KEEP_PRIVATE)
      set(installed "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${S_DESTINATION}/${file}")
      install(CODE "if(NOT EXISTS \"${installed}\")
        file(INSTALL \"${S_BASE}/${file}\" DESTINATION
             \"\${CMAKE_INSTALL_PREFIX}/${S_DESTINATION}/${directory}\"
             PERMISSIONS OWNER_READ OWNER_WRITE)
      endif()")
    elseif(NOT S_NO_INSTALL)
      install(FILES "${S_BASE}/${file}" DESTINATION "${S_DESTINATION}/${directory}")
    endif()
  endforeach()
  add_custom_target(${target} ALL DEPENDS ${staged})
endfunction()
