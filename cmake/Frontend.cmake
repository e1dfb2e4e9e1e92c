# Builds the wizard page with Vite into the build tree; the service hosts come from the same
# cache variables as the native client, and vite.config.ts reads config/protocol.json as
# cmake/Protocol.cmake does, so the page and the binary always agree.
find_program(KALDO_NPM npm REQUIRED)
set(KALDO_FRONTEND_DIR "${PROJECT_SOURCE_DIR}/frontend")
set(KALDO_FRONTEND_DIST "${CMAKE_BINARY_DIR}/frontend-dist")
set(KALDO_FRONTEND_STAMP "${CMAKE_BINARY_DIR}/frontend-dist.stamp")
file(GLOB_RECURSE KALDO_FRONTEND_SOURCES CONFIGURE_DEPENDS "${KALDO_FRONTEND_DIR}/src/*")
add_custom_command(
  OUTPUT "${KALDO_FRONTEND_STAMP}"
  COMMAND "${CMAKE_COMMAND}" -E env
          "KALDO_SERVICE_HOST_PROD=${KALDO_SERVICE_HOST_PROD}"
          "KALDO_SERVICE_HOST_TEST=${KALDO_SERVICE_HOST_TEST}"
          "KALDO_SERVICE_HOST_DEV=${KALDO_SERVICE_HOST_DEV}"
          "${KALDO_NPM}" run --silent build -- --outDir "${KALDO_FRONTEND_DIST}" --emptyOutDir
  COMMAND "${CMAKE_COMMAND}" -E touch "${KALDO_FRONTEND_STAMP}"
  WORKING_DIRECTORY "${KALDO_FRONTEND_DIR}"
  DEPENDS ${KALDO_FRONTEND_SOURCES} "${KALDO_FRONTEND_DIR}/index.html" "${KALDO_FRONTEND_DIR}/vite.config.ts"
          "${KALDO_FRONTEND_DIR}/package.json" "${KALDO_FRONTEND_DIR}/package-lock.json"
          "${KALDO_FRONTEND_DIR}/tsconfig.json" "${KALDO_PROTOCOL_FILE}"
  COMMENT "Building the wizard page"
  VERBATIM)
add_custom_target(kaldo_frontend DEPENDS "${KALDO_FRONTEND_STAMP}")
