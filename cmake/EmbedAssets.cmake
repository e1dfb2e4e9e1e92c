# Build-time generation of the application icons and of C++ sources that embed files (front-end,
# shell configuration, window icon) into the executable. The tools come from tools/embed-assets;
# the generated sources read their files back through src/assets (kaldo_embedded_assets).
include_guard(GLOBAL)

cmake_path(SET KALDO_CONFIG_DIR NORMALIZE "${CMAKE_CURRENT_LIST_DIR}/../config")

# kaldo_configure_shell_json(<out_var>)
# Fills the service hosts into config/shell.json.in; <out_var> receives the path of the result.
function(kaldo_configure_shell_json out_var)
  foreach(env IN ITEMS PROD TEST DEV)
    if(NOT KALDO_SERVICE_HOST_${env})
      message(FATAL_ERROR "KALDO_SERVICE_HOST_${env} is not set")
    endif()
  endforeach()
  set(out "${CMAKE_BINARY_DIR}/generated/config/shell.json")
  configure_file("${KALDO_CONFIG_DIR}/shell.json.in" "${out}" @ONLY)
  set(${out_var} "${out}" PARENT_SCOPE)
endfunction()

# kaldo_generate_icons(<out_dir>)
# Renders config/icons/icon.svg at build time into <out_dir>: NxN.png for N in 16 24 32 48 64
# 128 256 512, 128x128@2x.png, icon.ico, icon.icns and the window icon 32x32.rgba (raw RGBA).
# Target kaldo_icons builds them all. Sets in the caller's scope: KALDO_ICON_DIR,
# KALDO_ICON_FILES (the packaging icons of the configuration's "bundle.icon" list) and
# KALDO_WINDOW_ICON_RGBA. Calling it again with the same directory only sets the variables again.
function(kaldo_generate_icons out_dir)
  cmake_path(ABSOLUTE_PATH out_dir BASE_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}" NORMALIZE)
  set(rgba "${out_dir}/32x32.rgba")

  # "bundle.icon" names the packaging icons as "icons/<file>", each one of those rendered here.
  # icon.icns and icon.ico are the packaging forms of macOS and Windows: they stay in the list
  # and are made with the rest, but on Linux only the PNG and SVG forms are installed
  # (Packaging.cmake).
  set(config_file "${KALDO_CONFIG_DIR}/shell.json.in")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${config_file}")
  file(READ "${config_file}" config)
  string(JSON icon_count LENGTH "${config}" bundle icon)
  set(rendered 16x16.png 24x24.png 32x32.png 48x48.png 64x64.png 128x128.png 256x256.png 512x512.png
               128x128@2x.png icon.ico icon.icns)
  set(packaging)
  math(EXPR last "${icon_count} - 1")
  foreach(i RANGE ${last})
    string(JSON icon GET "${config}" bundle icon ${i})
    cmake_path(GET icon FILENAME name)
    if(NOT icon STREQUAL "icons/${name}" OR NOT name IN_LIST rendered)
      message(FATAL_ERROR "config/shell.json.in: bundle.icon names '${icon}', which is not an icon rendered here")
    endif()
    list(APPEND packaging "${out_dir}/${name}")
  endforeach()

  get_property(existing GLOBAL PROPERTY KALDO_ICON_DIR)
  if(existing AND NOT existing STREQUAL out_dir)
    message(FATAL_ERROR "kaldo_generate_icons: icons are already generated into ${existing}")
  endif()
  if(NOT existing)
    set_property(GLOBAL PROPERTY KALDO_ICON_DIR "${out_dir}")
    find_program(KALDO_RSVG_CONVERT rsvg-convert REQUIRED)
    find_program(KALDO_ICOTOOL icotool REQUIRED)
    find_program(KALDO_PNG2ICNS png2icns REQUIRED)
    set(svg "${KALDO_CONFIG_DIR}/icons/icon.svg")

    set(pngs)
    set(render)
    foreach(size IN ITEMS 16 24 32 48 64 128 256 512)
      list(APPEND pngs "${out_dir}/${size}x${size}.png")
      list(APPEND render COMMAND "${KALDO_RSVG_CONVERT}" --width=${size} --height=${size} --format=png
                         "--output=${out_dir}/${size}x${size}.png" "${svg}")
    endforeach()
    # The high-density 128 icon is the 256 rendering under the name packagers expect.
    list(APPEND render COMMAND "${CMAKE_COMMAND}" -E copy "${out_dir}/256x256.png" "${out_dir}/128x128@2x.png")
    add_custom_command(
      OUTPUT ${pngs} "${out_dir}/128x128@2x.png"
      COMMAND "${CMAKE_COMMAND}" -E make_directory "${out_dir}"
      ${render}
      DEPENDS "${svg}"
      COMMENT "Rendering application icons"
      VERBATIM)

    # 256 goes in as PNG: the classic bitmap form of that size is large and some readers reject it.
    add_custom_command(
      OUTPUT "${out_dir}/icon.ico"
      COMMAND "${KALDO_ICOTOOL}" --create "--output=${out_dir}/icon.ico" "${out_dir}/16x16.png"
              "${out_dir}/24x24.png" "${out_dir}/32x32.png" "${out_dir}/48x48.png" "${out_dir}/64x64.png"
              "--raw=${out_dir}/256x256.png"
      DEPENDS ${pngs}
      VERBATIM)
    add_custom_command(
      OUTPUT "${out_dir}/icon.icns"
      COMMAND "${KALDO_PNG2ICNS}" "${out_dir}/icon.icns" "${out_dir}/16x16.png" "${out_dir}/32x32.png"
              "${out_dir}/48x48.png" "${out_dir}/128x128.png" "${out_dir}/256x256.png" "${out_dir}/512x512.png"
      DEPENDS ${pngs}
      VERBATIM)
    add_custom_command(
      OUTPUT "${rgba}"
      COMMAND png-to-rgba "${out_dir}/32x32.png" "${rgba}" --size 32
      DEPENDS png-to-rgba "${out_dir}/32x32.png"
      VERBATIM)
    add_custom_target(kaldo_icons ALL DEPENDS ${pngs} ${packaging} "${rgba}")
  endif()

  set(KALDO_ICON_DIR "${out_dir}" PARENT_SCOPE)
  set(KALDO_ICON_FILES ${packaging} PARENT_SCOPE)
  set(KALDO_WINDOW_ICON_RGBA "${rgba}" PARENT_SCOPE)
endfunction()

# kaldo_embed_assets(<target> NAME <name> [NAMESPACE <ns>] [ROOT <dir>]
#                    [FILES <asset-path>=<file> ...] [DEPENDS <files or targets> ...])
# Static library <target> defining `const kaldo::assets::AssetSet& <ns>::<name>_assets()`,
# declared in "<name>_assets.hpp". Every file below ROOT becomes "/<relative path>"; FILES adds
# single files under the asset path given (starting with "/"). The generator reports every file
# and directory it read as a depfile, so changed, added or removed files below ROOT make it run
# again. DEPENDS adds what produces the inputs: a stamp file of the step that builds ROOT and,
# when that step or a FILES input comes from another directory, its target (e.g. kaldo_icons).
function(kaldo_embed_assets target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "NAME;NAMESPACE;ROOT" "FILES;DEPENDS")
  if(arg_UNPARSED_ARGUMENTS OR NOT arg_NAME)
    message(FATAL_ERROR "kaldo_embed_assets(${target} NAME <name> [NAMESPACE <ns>] [ROOT <dir>] [FILES ...] [DEPENDS ...])")
  endif()
  if(NOT arg_NAMESPACE)
    set(arg_NAMESPACE "kaldo::assets")
  endif()

  set(dir "${CMAKE_CURRENT_BINARY_DIR}/${target}")
  set(cpp "${dir}/${arg_NAME}_assets.cpp")
  set(hpp "${dir}/${arg_NAME}_assets.hpp")
  set(depfile "${dir}/${arg_NAME}_assets.d")
  set(args --output "${cpp}" --header "${hpp}" --depfile "${depfile}" --name "${arg_NAME}" --namespace
           "${arg_NAMESPACE}")
  if(arg_ROOT)
    cmake_path(ABSOLUTE_PATH arg_ROOT BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" NORMALIZE)
    list(APPEND args --root "${arg_ROOT}")
  endif()
  set(file_inputs)
  foreach(entry IN LISTS arg_FILES)
    string(FIND "${entry}" "=" eq)
    if(eq LESS 1)
      message(FATAL_ERROR "kaldo_embed_assets: FILES wants <asset-path>=<file>, got '${entry}'")
    endif()
    string(SUBSTRING "${entry}" 0 ${eq} asset_path)
    math(EXPR after "${eq} + 1")
    string(SUBSTRING "${entry}" ${after} -1 file)
    cmake_path(ABSOLUTE_PATH file BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" NORMALIZE)
    list(APPEND args --file "${asset_path}=${file}")
    list(APPEND file_inputs "${file}")
  endforeach()

  add_custom_command(
    OUTPUT "${cpp}" "${hpp}"
    COMMAND embed-assets ${args}
    DEPENDS embed-assets ${file_inputs} ${arg_DEPENDS}
    DEPFILE "${depfile}"
    COMMENT "Embedding ${arg_NAME} assets"
    VERBATIM)
  add_library(${target} STATIC "${cpp}" "${hpp}")
  target_include_directories(${target} PUBLIC "${dir}")
  target_link_libraries(${target} PUBLIC kaldo_embedded_assets)
endfunction()
