# Run by CPack on its staging tree before it builds the package: strips the programs and
# libraries the way Debian's own tools do, debugging symbols and the .comment and .note
# sections included, which a plain strip leaves in.
file(GLOB_RECURSE vel_candidates LIST_DIRECTORIES false
     "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/sbin/*" "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/lib/*")
foreach(f IN LISTS vel_candidates)
  if(IS_SYMLINK "${f}")
    continue()
  endif()
  file(READ "${f}" magic LIMIT 4 HEX)
  if(NOT magic STREQUAL "7f454c46")
    continue()
  endif()
  if(f MATCHES "\\.so(\\.[0-9]+)*$")
    set(mode --strip-unneeded)
  else()
    set(mode --strip-all)
  endif()
  execute_process(COMMAND "${CPACK_VEL_STRIP}" ${mode} --remove-section=.comment --remove-section=.note "${f}"
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "could not strip ${f}")
  endif()
endforeach()
