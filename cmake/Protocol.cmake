# What the page and the binary must agree on, read once from config/protocol.json: the service's
# base path, the installation's exit code for a success that waits for a restart, and the order of
# the hardware keys in the activation body. The page's build reads the same file
# (frontend/vite.config.ts); here it becomes the generated headers of src/.
include_guard(GLOBAL)

cmake_path(SET KALDO_PROTOCOL_FILE NORMALIZE "${CMAKE_CURRENT_LIST_DIR}/../config/protocol.json")
set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${KALDO_PROTOCOL_FILE}")

file(READ "${KALDO_PROTOCOL_FILE}" _kaldo_protocol)
string(JSON KALDO_SERVICE_BASE_PATH GET "${_kaldo_protocol}" serviceBasePath)
string(JSON KALDO_EXIT_CODE_REBOOT_PENDING GET "${_kaldo_protocol}" exitCodeRebootPending)
string(JSON _kaldo_key_count LENGTH "${_kaldo_protocol}" hardwareKeys)

# The values go into C++ literals as they are, so only plain forms pass.
if(NOT KALDO_SERVICE_BASE_PATH MATCHES "^/([A-Za-z0-9._~-]+/)*$")
  message(FATAL_ERROR "config/protocol.json: serviceBasePath '${KALDO_SERVICE_BASE_PATH}' is not a path of plain segments that starts and ends with '/'")
endif()
if(NOT KALDO_EXIT_CODE_REBOOT_PENDING MATCHES "^[1-9][0-9]?[0-9]?[0-9]?[0-9]?$")
  message(FATAL_ERROR "config/protocol.json: exitCodeRebootPending '${KALDO_EXIT_CODE_REBOOT_PENDING}' is not a positive exit code")
endif()
if(_kaldo_key_count EQUAL 0)
  message(FATAL_ERROR "config/protocol.json: hardwareKeys is empty")
endif()
set(KALDO_HARDWARE_KEYS_CXX "")
math(EXPR _kaldo_last "${_kaldo_key_count} - 1")
foreach(i RANGE ${_kaldo_last})
  string(JSON key GET "${_kaldo_protocol}" hardwareKeys ${i})
  if(NOT key MATCHES "^[A-Za-z][A-Za-z0-9]*$")
    message(FATAL_ERROR "config/protocol.json: hardware key '${key}' is not a plain name")
  endif()
  if(NOT KALDO_HARDWARE_KEYS_CXX STREQUAL "")
    string(APPEND KALDO_HARDWARE_KEYS_CXX ", ")
  endif()
  string(APPEND KALDO_HARDWARE_KEYS_CXX "\"${key}\"")
endforeach()
unset(_kaldo_protocol)
unset(_kaldo_key_count)
unset(_kaldo_last)
