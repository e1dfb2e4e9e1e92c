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
# Decoded to DER at build time by a host tool of ours, so that no process decodes the PEM text.
add_executable(kaldo-tls-roots "${PROJECT_SOURCE_DIR}/tools/tls-roots/tls_roots.cpp")
target_compile_features(kaldo-tls-roots PRIVATE cxx_std_20)
target_include_directories(kaldo-tls-roots PRIVATE "${PROJECT_SOURCE_DIR}/src" "${PROJECT_SOURCE_DIR}/tools")
target_link_libraries(kaldo-tls-roots PRIVATE OpenSSL::Crypto)
set(KALDO_TLS_ROOTS_CPP "${CMAKE_BINARY_DIR}/generated/tls_roots.cpp")
add_custom_command(
  OUTPUT "${KALDO_TLS_ROOTS_CPP}"
  # A sanitizer build's tool must not fail the build over OpenSSL's memory kept until exit.
  COMMAND "${CMAKE_COMMAND}" -E env ASAN_OPTIONS=detect_leaks=0
          "$<TARGET_FILE:kaldo-tls-roots>" "${KALDO_TLS_ROOTS_CPP}" ${KALDO_TLS_ROOT_INPUTS}
  DEPENDS kaldo-tls-roots ${KALDO_TLS_ROOT_INPUTS}
  COMMENT "Embedding trusted root certificates"
  VERBATIM)
