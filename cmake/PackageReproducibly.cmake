# Run by cpack twice: as CPACK_PROJECT_CONFIG_FILE before each generator, and as one of
# CPACK_PRE_BUILD_SCRIPTS once the files are staged.
#
# Before: sets SOURCE_DATE_EPOCH in cpack's environment unless it is set already. The .deb
# generator takes every member's time from it, and rpmbuild (started by cpack) the build time.
# Staged: every staged file gets that time. rpm only clamps newer times down to it, and a file
# copied from the sources keeps the time of the checkout, which differs from clone to clone.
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
  execute_process(COMMAND find "${CPACK_TEMPORARY_INSTALL_DIRECTORY}" -exec touch -h -d "@$ENV{SOURCE_DATE_EPOCH}" {} +
                  COMMAND_ERROR_IS_FATAL ANY)
endif()
