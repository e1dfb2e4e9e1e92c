# The program's identity, read once from config/shell.json.in: product, version, application id
# and package name, summary and author. Both the code (the desktop package's name in an error
# text) and the packages take them from here.
include_guard(GLOBAL)

cmake_path(SET KALDO_PKG_IDENTITY_FILE NORMALIZE "${CMAKE_CURRENT_LIST_DIR}/../config/shell.json.in")
set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${KALDO_PKG_IDENTITY_FILE}")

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

# Servers install the first package only; the second adds the window and its desktop stack.
set(KALDO_PKG_DESKTOP_NAME "${KALDO_PKG_NAME}-desktop")
