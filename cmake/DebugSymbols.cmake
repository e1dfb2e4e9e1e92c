# Ships a target stripped and its debug symbols in a package of their own, found by gdb and
# coredumpctl through the build id (/usr/lib/debug/.build-id/xx/rest.debug), as distributions do.
# Done here rather than by the package generators: CPack's .ddeb lists absolute build paths in its
# md5sums, and its .rpm variant wants the sources at the path the debug information names.
include_guard(GLOBAL)

find_program(KALDO_OBJCOPY NAMES objcopy REQUIRED)
find_program(KALDO_READELF NAMES readelf REQUIRED)

# kaldo_install_split(TARGET DESTINATION COMPONENT DEBUG_COMPONENT PERMISSIONS...)
function(kaldo_install_split target destination component debug_component)
  set(stripped "$<TARGET_FILE_DIR:${target}>/stripped/$<TARGET_FILE_NAME:${target}>")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${CMAKE_COMMAND}" -E make_directory "$<TARGET_FILE_DIR:${target}>/stripped"
    COMMAND "${KALDO_OBJCOPY}" --strip-debug --strip-unneeded "$<TARGET_FILE:${target}>" "${stripped}"
    VERBATIM)
  install(FILES "${stripped}" DESTINATION "${destination}" COMPONENT ${component} PERMISSIONS ${ARGN})
  install(CODE "
    execute_process(COMMAND \"${KALDO_READELF}\" -n \"$<TARGET_FILE:${target}>\"
                    OUTPUT_VARIABLE notes COMMAND_ERROR_IS_FATAL ANY)
    if(NOT notes MATCHES \"Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)\")
      message(FATAL_ERROR \"$<TARGET_FILE_NAME:${target}> has no build id\")
    endif()
    set(dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/debug/.build-id/\${CMAKE_MATCH_1}\")
    file(MAKE_DIRECTORY \"\${dir}\")
    message(STATUS \"Installing: \${dir}/\${CMAKE_MATCH_2}.debug\")
    execute_process(COMMAND \"${KALDO_OBJCOPY}\" --only-keep-debug --compress-debug-sections
                            \"$<TARGET_FILE:${target}>\" \"\${dir}/\${CMAKE_MATCH_2}.debug\"
                    COMMAND_ERROR_IS_FATAL ANY)
    file(CHMOD \"\${dir}/\${CMAKE_MATCH_2}.debug\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  " COMPONENT ${debug_component})
endfunction()
