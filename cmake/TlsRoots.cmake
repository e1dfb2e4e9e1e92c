# Compiles the public root set (plus the optional extra CA) into the binary, so that the
# machine's own certificate store is never consulted.
file(GLOB KALDO_ROOT_CERTS CONFIGURE_DEPENDS "${KALDO_ROOT_CERT_DIR}/*.crt")
list(SORT KALDO_ROOT_CERTS)
if(NOT KALDO_ROOT_CERTS)
  message(FATAL_ERROR "no root certificates in ${KALDO_ROOT_CERT_DIR} (install ca-certificates)")
endif()
set(KALDO_TLS_ROOT_INPUTS ${KALDO_ROOT_CERTS})
if(KALDO_EXTRA_CA_FILE)
  list(APPEND KALDO_TLS_ROOT_INPUTS "${KALDO_EXTRA_CA_FILE}")
endif()
string(REPLACE ";" "|" KALDO_TLS_ROOT_INPUT_ARG "${KALDO_TLS_ROOT_INPUTS}")
set(KALDO_TLS_ROOTS_CPP "${CMAKE_BINARY_DIR}/generated/tls_roots.cpp")
add_custom_command(
  OUTPUT "${KALDO_TLS_ROOTS_CPP}"
  COMMAND "${CMAKE_COMMAND}" "-DOUTPUT=${KALDO_TLS_ROOTS_CPP}" "-DINPUTS=${KALDO_TLS_ROOT_INPUT_ARG}"
          -P "${PROJECT_SOURCE_DIR}/cmake/write_tls_roots.cmake"
  DEPENDS ${KALDO_TLS_ROOT_INPUTS} "${PROJECT_SOURCE_DIR}/cmake/write_tls_roots.cmake"
  COMMENT "Embedding trusted root certificates"
  VERBATIM)
