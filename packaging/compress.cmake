# SPDX-License-Identifier: MIT
# Run by CPack on the staged files before it packs them: the manual page and
# the changelog compressed as Debian keeps them (gzip -9n: no name, no time,
# so the same input gives the same bytes).
file(GLOB_RECURSE pages "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/share/man/*.[1-9]")
foreach(page ${pages})
  execute_process(COMMAND gzip -9nf "${page}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()
file(GLOB_RECURSE docs LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/share/doc/crosstap")
foreach(doc ${docs})
  if(IS_DIRECTORY "${doc}")
    configure_file("${CPACK_CROSSTAP_CHANGELOG}" "${doc}/changelog" COPYONLY)
    execute_process(COMMAND gzip -9nf "${doc}/changelog" COMMAND_ERROR_IS_FATAL ANY)
  endif()
endforeach()
