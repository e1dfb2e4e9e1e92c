# Installs the installer the way Linux packages do (binary, desktop entry, hicolor icons, AppStream
# metadata, manual page, Debian docs) and packs it as .deb and .rpm with CPack (`package` target).
# Name, version, summary, author and application id come from config/shell.json.in; the release
# history comes from packaging/changelog. Include after add_subdirectory(src).
include_guard(GLOBAL)
include(GNUInstallDirs)

if(NOT TARGET kaldo-device-installer)
  message(FATAL_ERROR "Packaging.cmake needs the target kaldo-device-installer: include it after add_subdirectory(src)")
endif()

cmake_path(SET KALDO_PKG_SOURCE_DIR NORMALIZE "${CMAKE_CURRENT_LIST_DIR}/../packaging")
cmake_path(SET KALDO_PKG_IDENTITY_FILE NORMALIZE "${CMAKE_CURRENT_LIST_DIR}/../config/shell.json.in")
set(KALDO_PKG_BINARY_DIR "${CMAKE_BINARY_DIR}/packaging")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  "${KALDO_PKG_IDENTITY_FILE}" "${KALDO_PKG_SOURCE_DIR}/changelog" "${KALDO_PKG_SOURCE_DIR}/description.txt")

set(KALDO_PACKAGE_EMAIL "support@kaldo.de" CACHE STRING "Mail address of the package maintainer (with the author from config/)")

# --- Identity ------------------------------------------------------------------------------------
file(READ "${KALDO_PKG_IDENTITY_FILE}" _kaldo_identity)
string(JSON KALDO_PKG_PRODUCT GET "${_kaldo_identity}" productName)
string(JSON KALDO_PKG_VERSION GET "${_kaldo_identity}" version)
string(JSON KALDO_PKG_APP_ID GET "${_kaldo_identity}" identifier)
string(JSON KALDO_PKG_NAME GET "${_kaldo_identity}" package name)
string(JSON KALDO_PKG_SUMMARY GET "${_kaldo_identity}" package description)
string(JSON KALDO_PKG_AUTHOR GET "${_kaldo_identity}" package author)
unset(_kaldo_identity)

# project() repeats the version by hand: stop before the two disagree.
if(NOT PROJECT_VERSION VERSION_EQUAL KALDO_PKG_VERSION)
  message(FATAL_ERROR "project() says version ${PROJECT_VERSION}, config/shell.json.in says ${KALDO_PKG_VERSION}")
endif()

get_target_property(KALDO_PKG_EXE kaldo-device-installer OUTPUT_NAME)
if(NOT KALDO_PKG_EXE)
  set(KALDO_PKG_EXE kaldo-device-installer)
endif()

# Ours, plus what is compiled into the binary (Debian's root certificates, the page's Preact).
set(KALDO_PKG_SPDX_LICENSE "LicenseRef-proprietary AND MPL-2.0 AND MIT")
set(KALDO_PKG_CONTACT "${KALDO_PKG_AUTHOR} <${KALDO_PACKAGE_EMAIL}>")

# --- Release history: packaging/changelog (Debian format) -----------------------------------------
# Its newest entry must be this version, so that no release ships without an entry.
file(STRINGS "${KALDO_PKG_SOURCE_DIR}/changelog" _kaldo_changelog ENCODING UTF-8)
set(_kaldo_months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
set(_kaldo_newest "")
set(KALDO_PKG_METAINFO_RELEASES "")
foreach(line IN LISTS _kaldo_changelog)
  if(line MATCHES "^([a-z0-9.+-]+) \\(([^)]+)\\) ")
    if(NOT CMAKE_MATCH_1 STREQUAL KALDO_PKG_NAME)
      message(FATAL_ERROR "packaging/changelog: entry for '${CMAKE_MATCH_1}', expected '${KALDO_PKG_NAME}'")
    endif()
    set(_kaldo_entry "${CMAKE_MATCH_2}")
    if(NOT _kaldo_newest)
      set(_kaldo_newest "${_kaldo_entry}")
    endif()
  elseif(line MATCHES "^ -- .+>  [A-Z][a-z][a-z], ([0-9][0-9]?) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
    set(_kaldo_day "${CMAKE_MATCH_1}")
    set(_kaldo_year "${CMAKE_MATCH_3}")
    list(FIND _kaldo_months "${CMAKE_MATCH_2}" _kaldo_month)
    if(_kaldo_month LESS 0 OR NOT _kaldo_entry)
      message(FATAL_ERROR "packaging/changelog: cannot read the entry line '${line}'")
    endif()
    math(EXPR _kaldo_month "${_kaldo_month} + 1")
    string(LENGTH "${_kaldo_month}" _len)
    if(_len EQUAL 1)
      set(_kaldo_month "0${_kaldo_month}")
    endif()
    string(LENGTH "${_kaldo_day}" _len)
    if(_len EQUAL 1)
      set(_kaldo_day "0${_kaldo_day}")
    endif()
    string(APPEND KALDO_PKG_METAINFO_RELEASES
      "    <release version=\"${_kaldo_entry}\" date=\"${_kaldo_year}-${_kaldo_month}-${_kaldo_day}\"/>\n")
    set(_kaldo_entry "")
  endif()
endforeach()
if(NOT _kaldo_newest STREQUAL KALDO_PKG_VERSION)
  message(FATAL_ERROR "packaging/changelog: newest entry is '${_kaldo_newest}', add one for ${KALDO_PKG_VERSION}")
endif()
string(STRIP "${KALDO_PKG_METAINFO_RELEASES}" KALDO_PKG_METAINFO_RELEASES)
string(PREPEND KALDO_PKG_METAINFO_RELEASES "    ")

# The long description serves the .deb, the .rpm and the AppStream paragraphs alike.
file(READ "${KALDO_PKG_SOURCE_DIR}/description.txt" _kaldo_text)
string(STRIP "${_kaldo_text}" _kaldo_text)
string(REPLACE "&" "&amp;" _kaldo_text "${_kaldo_text}")
string(REPLACE "<" "&lt;" _kaldo_text "${_kaldo_text}")
string(REPLACE ">" "&gt;" _kaldo_text "${_kaldo_text}")
string(REGEX REPLACE "\n[ \t]*\n+" "</p>\n    <p>" _kaldo_text "${_kaldo_text}")
string(REGEX REPLACE "([^>])\n" "\\1 " _kaldo_text "${_kaldo_text}")
set(KALDO_PKG_METAINFO_DESCRIPTION "<p>${_kaldo_text}</p>")

# --- Generated files -----------------------------------------------------------------------------
set(_kaldo_desktop "${KALDO_PKG_BINARY_DIR}/${KALDO_PKG_APP_ID}.desktop")
set(_kaldo_metainfo "${KALDO_PKG_BINARY_DIR}/${KALDO_PKG_APP_ID}.metainfo.xml")
set(_kaldo_man_source "${KALDO_PKG_BINARY_DIR}/${KALDO_PKG_EXE}.1.scd")
set(_kaldo_man "${KALDO_PKG_BINARY_DIR}/${KALDO_PKG_EXE}.1")
configure_file("${KALDO_PKG_SOURCE_DIR}/app.desktop.in" "${_kaldo_desktop}" @ONLY)
configure_file("${KALDO_PKG_SOURCE_DIR}/metainfo.xml.in" "${_kaldo_metainfo}" @ONLY)
configure_file("${KALDO_PKG_SOURCE_DIR}/kaldo-device-installer.1.scd.in" "${_kaldo_man_source}" @ONLY)

find_program(KALDO_SCDOC scdoc REQUIRED)
find_program(KALDO_GZIP gzip REQUIRED)
# gzip -n: no name or time stamp inside, so the same sources give the same package.
add_custom_command(
  OUTPUT "${_kaldo_man}.gz"
  COMMAND "${KALDO_SCDOC}" < "${_kaldo_man_source}" > "${_kaldo_man}"
  COMMAND "${KALDO_GZIP}" -9 -n -f "${_kaldo_man}"
  DEPENDS "${_kaldo_man_source}"
  COMMENT "Generating the manual page ${KALDO_PKG_EXE}(1)"
  VERBATIM)
add_custom_command(
  OUTPUT "${KALDO_PKG_BINARY_DIR}/changelog.gz"
  COMMAND "${KALDO_GZIP}" -9 -n -c "${KALDO_PKG_SOURCE_DIR}/changelog" > "${KALDO_PKG_BINARY_DIR}/changelog.gz"
  DEPENDS "${KALDO_PKG_SOURCE_DIR}/changelog"
  VERBATIM)
add_custom_target(kaldo_packaging_files ALL DEPENDS "${_kaldo_man}.gz" "${KALDO_PKG_BINARY_DIR}/changelog.gz")

# --- Install rules (the binary's own rule is in src/) --------------------------------------------
set(_kaldo_hicolor "${CMAKE_INSTALL_DATADIR}/icons/hicolor")
# The sizes kaldo_generate_icons renders.
foreach(size IN ITEMS 16 24 32 48 64 128 256 512)
  install(FILES "${KALDO_ICON_DIR}/${size}x${size}.png" DESTINATION "${_kaldo_hicolor}/${size}x${size}/apps"
          RENAME "${KALDO_PKG_APP_ID}.png")
endforeach()
install(FILES "${KALDO_ICON_DIR}/128x128@2x.png" DESTINATION "${_kaldo_hicolor}/128x128@2/apps"
        RENAME "${KALDO_PKG_APP_ID}.png")
install(FILES "${CMAKE_CURRENT_LIST_DIR}/../config/icons/icon.svg" DESTINATION "${_kaldo_hicolor}/scalable/apps"
        RENAME "${KALDO_PKG_APP_ID}.svg")
install(FILES "${_kaldo_desktop}" DESTINATION "${CMAKE_INSTALL_DATADIR}/applications")
install(FILES "${_kaldo_metainfo}" DESTINATION "${CMAKE_INSTALL_DATADIR}/metainfo")
install(FILES "${_kaldo_man}.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
install(FILES "${KALDO_PKG_SOURCE_DIR}/copyright" "${KALDO_PKG_BINARY_DIR}/changelog.gz"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/${KALDO_PKG_NAME}")

# --- CPack ---------------------------------------------------------------------------------------
set(CPACK_GENERATOR DEB RPM)
set(CPACK_PACKAGE_NAME "${KALDO_PKG_NAME}")
set(CPACK_PACKAGE_VERSION "${KALDO_PKG_VERSION}")
set(CPACK_PACKAGE_VENDOR "${KALDO_PKG_AUTHOR}")
set(CPACK_PACKAGE_CONTACT "${KALDO_PKG_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${KALDO_PKG_SUMMARY}")
set(CPACK_PACKAGE_DESCRIPTION_FILE "${KALDO_PKG_SOURCE_DIR}/description.txt")
set(CPACK_PACKAGE_DIRECTORY "${CMAKE_BINARY_DIR}/packages")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
# The desktop entry's Exec and the manual page are found through /usr only.
set(CPACK_PACKAGE_RELOCATABLE OFF)
# Directory modes must not depend on the umask of whoever builds.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies come from cpack-deps.cmake below: CPack's own shlibdeps would only see the executable.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
# Run, not linked, so shlibdeps cannot see it: the wizard installs through pkexec when not root.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS pkexec)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_RELEASE 1)
set(CPACK_RPM_PACKAGE_LICENSE "${KALDO_PKG_SPDX_LICENSE}")
set(CPACK_RPM_PACKAGE_GROUP "Applications/System")
set(CPACK_RPM_PACKAGE_AUTOREQ yes)
# Directories that belong to filesystem, hicolor-icon-theme and friends, not to this package.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
    /usr/share/applications /usr/share/metainfo /usr/share/man /usr/share/man/man1
    /usr/share/icons /usr/share/icons/hicolor)
foreach(dir IN ITEMS 16x16 24x24 32x32 48x48 64x64 128x128 256x256 512x512 128x128@2 scalable)
  list(APPEND CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
       "/usr/share/icons/hicolor/${dir}" "/usr/share/icons/hicolor/${dir}/apps")
endforeach()

# The desktop module travels inside the executable, where the package tools do not look for the
# libraries it needs (GTK, WebKit): name them when the packages are made.
find_program(KALDO_DPKG_SHLIBDEPS dpkg-shlibdeps)
find_program(KALDO_RPM_ELFDEPS elfdeps PATHS /usr/lib/rpm /usr/lib64/rpm NO_DEFAULT_PATH)
configure_file("${CMAKE_CURRENT_LIST_DIR}/cpack-deps.cmake.in" "${KALDO_PKG_BINARY_DIR}/cpack-deps.cmake.in" @ONLY)
file(GENERATE OUTPUT "${KALDO_PKG_BINARY_DIR}/cpack-deps.cmake" INPUT "${KALDO_PKG_BINARY_DIR}/cpack-deps.cmake.in")
set(CPACK_PROJECT_CONFIG_FILE "${KALDO_PKG_BINARY_DIR}/cpack-deps.cmake")

include(CPack)
