# Run by cpack three times per generator, so that the packages do not depend on when, where, by
# whom or with which umask they are built:
#   before (CPACK_PROJECT_CONFIG_FILE): sets SOURCE_DATE_EPOCH in cpack's environment unless it is
#     set already. The .deb generator takes every member's time from it, rpmbuild (started by
#     cpack) the build time.
#   staged (CPACK_PRE_BUILD_SCRIPTS): every staged file gets that time, and the modes of a umask of
#     022. rpm only clamps newer times down to it, and a file copied from the sources keeps the
#     time of its checkout; directories that the install creates follow the umask.
#   written (CPACK_POST_BUILD_SCRIPTS): the three members of each .deb get mode 0644, as dpkg-deb
#     writes them; cpack takes their modes from its own umask.
if(CPACK_PACKAGE_FILES)
  foreach(deb IN LISTS CPACK_PACKAGE_FILES)
    if(NOT deb MATCHES "\\.deb$")
      continue()
    endif()
    # ar: an 8-byte magic, then per member a 60-byte header (mode at 40, size at 48) and the data,
    # padded to an even length.
    file(SIZE "${deb}" _kaldo_total)
    set(_kaldo_at 8)
    while(_kaldo_at LESS _kaldo_total)
      file(READ "${deb}" _kaldo_header OFFSET ${_kaldo_at} LIMIT 60)
      string(SUBSTRING "${_kaldo_header}" 48 10 _kaldo_size)
      string(STRIP "${_kaldo_size}" _kaldo_size)
      if(NOT _kaldo_size MATCHES "^[0-9]+$")
        message(FATAL_ERROR "${deb}: no ar member header at byte ${_kaldo_at}")
      endif()
      math(EXPR _kaldo_mode_at "${_kaldo_at} + 40")
      execute_process(COMMAND sh -c "printf '100644  ' | dd of=\"$0\" bs=1 seek=$1 conv=notrunc status=none"
                              "${deb}" ${_kaldo_mode_at}
                      COMMAND_ERROR_IS_FATAL ANY)
      math(EXPR _kaldo_at "${_kaldo_at} + 60 + ${_kaldo_size} + ${_kaldo_size} % 2")
    endwhile()
  endforeach()
  return()
endif()

if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND git -C "${CPACK_KALDO_SOURCE_DIR}" log -1 --format=%ct
                  OUTPUT_VARIABLE _kaldo_epoch OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE _kaldo_git_result ERROR_QUIET)
  if(NOT _kaldo_git_result EQUAL 0 OR NOT _kaldo_epoch MATCHES "^[0-9]+$")
    set(_kaldo_epoch "${CPACK_KALDO_CHANGELOG_EPOCH}")
  endif()
  set(ENV{SOURCE_DATE_EPOCH} "${_kaldo_epoch}")
endif()

if(CPACK_TEMPORARY_INSTALL_DIRECTORY AND IS_DIRECTORY "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
  execute_process(COMMAND chmod -R u+rwX,go+rX,go-w "${CPACK_TEMPORARY_INSTALL_DIRECTORY}"
                  COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND find "${CPACK_TEMPORARY_INSTALL_DIRECTORY}" -exec touch -h -d "@$ENV{SOURCE_DATE_EPOCH}" {} +
                  COMMAND_ERROR_IS_FATAL ANY)
endif()
