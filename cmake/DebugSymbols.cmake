# Ships a target stripped and its debug symbols in a package of their own, found by gdb and
# coredumpctl through the build id (/usr/lib/debug/.build-id/xx/rest.debug), as distributions do.
# Done here rather than by the package generators: CPack's .ddeb lists absolute build paths in its
# md5sums, and its .rpm variant wants the sources at the path the debug information names.
include_guard(GLOBAL)

find_program(KALDO_OBJCOPY NAMES objcopy REQUIRED)
find_program(KALDO_READELF NAMES readelf REQUIRED)

# kaldo_install_split(TARGET DESTINATION COMPONENT DEBUG_COMPONENT PERMISSIONS...)
function(kaldo_install_split target destination component debug_component)
  # Split when installed, not after every build: only packages and installs need it. The copies
  # go through file(INSTALL) so that directories get the install's modes, not the umask.
  set(work "${CMAKE_CURRENT_BINARY_DIR}/install-split")
  set(name "$<TARGET_FILE_NAME:${target}>")
  string(REPLACE ";" " " permissions "${ARGN}")
  install(CODE "
    file(MAKE_DIRECTORY \"${work}\")
    execute_process(COMMAND \"${KALDO_OBJCOPY}\" --strip-debug --strip-unneeded
                            \"$<TARGET_FILE:${target}>\" \"${work}/${name}\"
                    COMMAND_ERROR_IS_FATAL ANY)
    file(INSTALL \"${work}/${name}\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${destination}\"
         PERMISSIONS ${permissions})
  " COMPONENT ${component})
  install(CODE "
    execute_process(COMMAND \"${KALDO_READELF}\" -n \"$<TARGET_FILE:${target}>\"
                    OUTPUT_VARIABLE notes COMMAND_ERROR_IS_FATAL ANY)
    if(NOT notes MATCHES \"Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)\")
      message(FATAL_ERROR \"${name} has no build id\")
    endif()
    set(prefix \"\${CMAKE_MATCH_1}\")
    set(rest \"\${CMAKE_MATCH_2}\")
    file(MAKE_DIRECTORY \"${work}\")
    execute_process(COMMAND \"${KALDO_OBJCOPY}\" --only-keep-debug --compress-debug-sections
                            \"$<TARGET_FILE:${target}>\" \"${work}/\${rest}.debug\"
                    COMMAND_ERROR_IS_FATAL ANY)
    file(INSTALL \"${work}/\${rest}.debug\"
         DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/debug/.build-id/\${prefix}\"
         PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  " COMPONENT ${debug_component})
endfunction()
