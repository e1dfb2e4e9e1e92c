# Installs the installer the way Linux packages do and packs it with CPack (`package` target) as
# two .deb and two .rpm packages, each with its debug symbols in a package of its own:
#   kaldo-device-installer          the executable and its manual page: what a server installs
#   kaldo-device-installer-desktop  the desktop module, desktop entry, hicolor icons, AppStream
#                                   metadata; depends on the first at the same version
# Name, version, summary, author and application id come from config/shell.json.in (Identity.cmake);
# the release history comes from packaging/changelog. Include after add_subdirectory(src).
include_guard(GLOBAL)
include(GNUInstallDirs)

if(NOT TARGET kaldo-device-installer)
  message(FATAL_ERROR "Packaging.cmake needs the target kaldo-device-installer: include it after add_subdirectory(src)")
endif()

cmake_path(SET KALDO_PKG_SOURCE_DIR NORMALIZE "${CMAKE_CURRENT_LIST_DIR}/../packaging")
set(KALDO_PKG_BINARY_DIR "${CMAKE_BINARY_DIR}/packaging")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  "${KALDO_PKG_SOURCE_DIR}/changelog" "${KALDO_PKG_SOURCE_DIR}/description.txt")

set(KALDO_PACKAGE_EMAIL "support@kaldo.de" CACHE STRING "Mail address of the package maintainer (with the author from config/)")

include("${CMAKE_CURRENT_LIST_DIR}/Identity.cmake")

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
set(_kaldo_newest_date "")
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
    if(NOT _kaldo_newest_date)
      set(_kaldo_newest_date "${line}")
    endif()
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
# The first-boot enrolment: shipped disabled, an image's builder enables it.
set(KALDO_PKG_BINDIR "${CMAKE_INSTALL_FULL_BINDIR}")
set(_kaldo_firstboot "${KALDO_PKG_BINARY_DIR}/${KALDO_PKG_EXE}-firstboot.service")
configure_file("${KALDO_PKG_SOURCE_DIR}/kaldo-device-installer-firstboot.service.in" "${_kaldo_firstboot}" @ONLY)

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

# --- Install rules (the binary's and the module's own rules are in src/) ------------------------
set(_kaldo_hicolor "${CMAKE_INSTALL_DATADIR}/icons/hicolor")
# The sizes kaldo_generate_icons renders. The icon list in config/ also names icon.icns and
# icon.ico: those are the forms of other platforms' installers, so nothing installs them here.
foreach(size IN ITEMS 16 24 32 48 64 128 256 512)
  install(FILES "${KALDO_ICON_DIR}/${size}x${size}.png" DESTINATION "${_kaldo_hicolor}/${size}x${size}/apps"
          RENAME "${KALDO_PKG_APP_ID}.png" COMPONENT desktop)
endforeach()
install(FILES "${KALDO_ICON_DIR}/128x128@2x.png" DESTINATION "${_kaldo_hicolor}/128x128@2/apps"
        RENAME "${KALDO_PKG_APP_ID}.png" COMPONENT desktop)
install(FILES "${CMAKE_CURRENT_LIST_DIR}/../config/icons/icon.svg" DESTINATION "${_kaldo_hicolor}/scalable/apps"
        RENAME "${KALDO_PKG_APP_ID}.svg" COMPONENT desktop)
install(FILES "${_kaldo_desktop}" DESTINATION "${CMAKE_INSTALL_DATADIR}/applications" COMPONENT desktop)
install(FILES "${_kaldo_metainfo}" DESTINATION "${CMAKE_INSTALL_DATADIR}/metainfo" COMPONENT desktop)
install(FILES "${_kaldo_man}.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT server)
# /usr/lib/systemd/system on Debian and Fedora alike, whatever the library directory.
install(FILES "${_kaldo_firstboot}" DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" COMPONENT server)
# Every Debian package carries its own copyright and changelog.
foreach(pair IN ITEMS "server;${KALDO_PKG_NAME}" "desktop;${KALDO_PKG_DESKTOP_NAME}"
                      "server_debug;${KALDO_PKG_NAME}-dbgsym" "desktop_debug;${KALDO_PKG_DESKTOP_NAME}-dbgsym")
  list(GET pair 0 component)
  list(GET pair 1 package)
  install(FILES "${KALDO_PKG_SOURCE_DIR}/copyright" "${KALDO_PKG_BINARY_DIR}/changelog.gz"
          DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/${package}" COMPONENT ${component})
endforeach()
# The menu entry starts the executable of the package that this one depends on.
file(WRITE "${KALDO_PKG_BINARY_DIR}/lintian-overrides"
  "desktop-command-not-in-package ${KALDO_PKG_EXE} [usr/share/applications/${KALDO_PKG_APP_ID}.desktop]\n")
install(FILES "${KALDO_PKG_BINARY_DIR}/lintian-overrides" DESTINATION "${CMAKE_INSTALL_DATADIR}/lintian/overrides"
        RENAME "${KALDO_PKG_DESKTOP_NAME}" COMPONENT desktop)

# --- Reproducible packages -------------------------------------------------------------------------
# The same commit gives the same packages, wherever, whenever and by whomever it is built. Every
# time in them is SOURCE_DATE_EPOCH: from the environment, else the last commit's time, else (a
# tree without git) the date of the newest changelog entry. Worked out when cpack runs, so that a
# new commit counts without configuring again (cmake/PackageReproducibly.cmake).
string(REGEX REPLACE "^ -- .+>  " "" _kaldo_newest_date "${_kaldo_newest_date}")
execute_process(COMMAND date -u -d "${_kaldo_newest_date}" +%s
                OUTPUT_VARIABLE _kaldo_changelog_epoch OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE _kaldo_date_result)
if(NOT _kaldo_date_result EQUAL 0 OR NOT _kaldo_changelog_epoch MATCHES "^[0-9]+$")
  message(FATAL_ERROR "packaging/changelog: cannot read the date of the newest entry ('${_kaldo_newest_date}')")
endif()
set(CPACK_KALDO_SOURCE_DIR "${PROJECT_SOURCE_DIR}")
set(CPACK_KALDO_CHANGELOG_EPOCH "${_kaldo_changelog_epoch}")
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_CURRENT_LIST_DIR}/PackageReproducibly.cmake")
set(CPACK_PRE_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/PackageReproducibly.cmake")
set(CPACK_POST_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/PackageReproducibly.cmake")

# --- CPack ---------------------------------------------------------------------------------------
set(CPACK_GENERATOR DEB RPM)
set(CPACK_PACKAGE_NAME "${KALDO_PKG_NAME}")
set(CPACK_PACKAGE_VERSION "${KALDO_PKG_VERSION}")
set(CPACK_PACKAGE_VENDOR "${KALDO_PKG_AUTHOR}")
set(CPACK_PACKAGE_CONTACT "${KALDO_PKG_CONTACT}")
# No package-wide summary: CPack's .deb would put it above every package's own synopsis.
set(CPACK_RPM_PACKAGE_SUMMARY "${KALDO_PKG_SUMMARY}")
set(CPACK_PACKAGE_DESCRIPTION_FILE "${KALDO_PKG_SOURCE_DIR}/description.txt")
set(CPACK_PACKAGE_DIRECTORY "${CMAKE_BINARY_DIR}/packages")
# The executable finds its module by the path fixed at configure time (src/CMakeLists.txt).
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_PACKAGE_RELOCATABLE OFF)
# Not stripped at install: the .deb and .rpm generators move the symbols into the debug packages
# and strip what they ship.
set(CPACK_STRIP_FILES OFF)
# Directory modes must not depend on the umask of whoever builds.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# One package per component; the desktop one requires the server one at the same version, and
# each debug package the package whose symbols it holds.
set(CPACK_COMPONENTS_ALL server desktop server_debug desktop_debug)
# The desktop mode asks GLib's proxy resolver for the desktop's proxy settings. What it loads is
# no linked library, so shlibdeps cannot see it: glib-networking (GNOME's settings, and the PAC
# runner on the session bus), GNOME's settings schemas, and libproxy's PAC engine and KDE reader,
# separate plugins of libproxy 0.4 (Debian 12) and built into libproxy from 0.5 on (Debian 13).
set(KALDO_DESKTOP_PROXY_DEPENDS
    "glib-networking, gsettings-desktop-schemas, libproxy1-plugin-webkit | libproxy1v5 (>= 0.5), libproxy1-plugin-kconfig | libproxy1v5 (>= 0.5)")
set(CPACK_DEBIAN_DESKTOP_PACKAGE_DEPENDS
    "${KALDO_PKG_NAME} (= ${KALDO_PKG_VERSION}), ${KALDO_DESKTOP_PROXY_DEPENDS}")
set(CPACK_DEBIAN_SERVER_DEBUG_PACKAGE_DEPENDS "${KALDO_PKG_NAME} (= ${KALDO_PKG_VERSION})")
set(CPACK_DEBIAN_DESKTOP_DEBUG_PACKAGE_DEPENDS "${KALDO_PKG_DESKTOP_NAME} (= ${KALDO_PKG_VERSION})")
set(CPACK_RPM_DESKTOP_PACKAGE_REQUIRES
    "${KALDO_PKG_NAME} = ${KALDO_PKG_VERSION}, glib-networking, gsettings-desktop-schemas")
set(CPACK_RPM_SERVER_DEBUG_PACKAGE_REQUIRES "${KALDO_PKG_NAME} = ${KALDO_PKG_VERSION}")
set(CPACK_RPM_DESKTOP_DEBUG_PACKAGE_REQUIRES "${KALDO_PKG_DESKTOP_NAME} = ${KALDO_PKG_VERSION}")
file(READ "${CPACK_PACKAGE_DESCRIPTION_FILE}" _kaldo_long)
string(STRIP "${_kaldo_long}" _kaldo_long)
set(_kaldo_summary_desktop "${KALDO_PKG_SUMMARY} (Desktop-Oberfläche)")
set(_kaldo_long_desktop "Die grafische Oberfläche des ${KALDO_PKG_SUMMARY}s: das Desktop-Modul,
der Menüeintrag ${KALDO_PKG_PRODUCT}, die Symbole und die AppStream-Metadaten.
Server brauchen nur das Paket ${KALDO_PKG_NAME}.")
set(_kaldo_summary_debug "Debug-Symbole für")

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_SERVER_PACKAGE_NAME "${KALDO_PKG_NAME}")
set(CPACK_DEBIAN_DESKTOP_PACKAGE_NAME "${KALDO_PKG_DESKTOP_NAME}")
set(CPACK_DEBIAN_SERVER_DEBUG_PACKAGE_NAME "${KALDO_PKG_NAME}-dbgsym")
set(CPACK_DEBIAN_DESKTOP_DEBUG_PACKAGE_NAME "${KALDO_PKG_DESKTOP_NAME}-dbgsym")
set(CPACK_DEBIAN_SERVER_DESCRIPTION "${KALDO_PKG_SUMMARY}\n${_kaldo_long}")
set(CPACK_DEBIAN_DESKTOP_DESCRIPTION "${_kaldo_summary_desktop}\n${_kaldo_long_desktop}")
set(CPACK_DEBIAN_SERVER_DEBUG_DESCRIPTION "${_kaldo_summary_debug} ${KALDO_PKG_NAME}
Die abgetrennten Debug-Symbole des Programms ${KALDO_PKG_EXE},
für gdb und coredumpctl.")
set(CPACK_DEBIAN_DESKTOP_DEBUG_DESCRIPTION "${_kaldo_summary_debug} ${KALDO_PKG_DESKTOP_NAME}
Die abgetrennten Debug-Symbole des Desktop-Moduls, für gdb und coredumpctl.")
set(CPACK_DEBIAN_SERVER_DEBUG_PACKAGE_SECTION debug)
set(CPACK_DEBIAN_DESKTOP_DEBUG_PACKAGE_SECTION debug)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Each package's dependencies from the libraries its own files link.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Run, not linked, so shlibdeps cannot see it: the wizard installs through pkexec when not root.
set(CPACK_DEBIAN_DESKTOP_PACKAGE_RECOMMENDS pkexec)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

set(CPACK_RPM_COMPONENT_INSTALL ON)
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_SERVER_PACKAGE_NAME "${KALDO_PKG_NAME}")
set(CPACK_RPM_DESKTOP_PACKAGE_NAME "${KALDO_PKG_DESKTOP_NAME}")
set(CPACK_RPM_SERVER_DEBUG_PACKAGE_NAME "${KALDO_PKG_NAME}-debuginfo")
set(CPACK_RPM_DESKTOP_DEBUG_PACKAGE_NAME "${KALDO_PKG_DESKTOP_NAME}-debuginfo")
set(CPACK_RPM_DESKTOP_PACKAGE_SUMMARY "${_kaldo_summary_desktop}")
set(CPACK_RPM_DESKTOP_PACKAGE_DESCRIPTION "${_kaldo_long_desktop}")
set(CPACK_RPM_SERVER_DEBUG_PACKAGE_SUMMARY "${_kaldo_summary_debug} ${KALDO_PKG_NAME}")
set(CPACK_RPM_DESKTOP_DEBUG_PACKAGE_SUMMARY "${_kaldo_summary_debug} ${KALDO_PKG_DESKTOP_NAME}")
set(CPACK_RPM_PACKAGE_RELEASE 1)
set(CPACK_RPM_PACKAGE_LICENSE "${KALDO_PKG_SPDX_LICENSE}")
set(CPACK_RPM_PACKAGE_GROUP "Applications/System")
set(CPACK_RPM_PACKAGE_AUTOREQ yes)
# The symbols are split off already (DebugSymbols.cmake): rpm neither strips again nor adds build-id
# links of its own next to the debug packages' files. Build time and file times are
# SOURCE_DATE_EPOCH, and the build host a fixed name, so that the header does not tell which
# machine built the package or when.
set(CPACK_RPM_SPEC_MORE_DEFINE "%define __strip /bin/true
%define _build_id_links none
%define use_source_date_epoch_as_buildtime 1
%define clamp_mtime_to_source_date_epoch 1
%define _buildhost reproducible")
# Directories that belong to filesystem, hicolor-icon-theme and friends, not to these packages.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
    /usr/share/applications /usr/share/metainfo /usr/share/man /usr/share/man/man1
    /usr/share/icons /usr/share/icons/hicolor /usr/share/lintian /usr/share/lintian/overrides
    "/usr/${CMAKE_INSTALL_LIBDIR}" /usr/lib/debug /usr/lib/debug/.build-id /usr/lib/systemd /usr/lib/systemd/system)
foreach(dir IN ITEMS 16x16 24x24 32x32 48x48 64x64 128x128 256x256 512x512 128x128@2 scalable)
  list(APPEND CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
       "/usr/share/icons/hicolor/${dir}" "/usr/share/icons/hicolor/${dir}/apps")
endforeach()

include(CPack)
