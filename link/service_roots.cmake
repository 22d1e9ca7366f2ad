# The service connection's built-in root certificates: Debian's ca-certificates bundle, read at
# configure time into a generated source of the varolink library.
set(VARO_CA_BUNDLE /etc/ssl/certs/ca-certificates.crt)
if(NOT EXISTS ${VARO_CA_BUNDLE})
  message(FATAL_ERROR "the CA bundle ${VARO_CA_BUNDLE} is missing: install ca-certificates")
endif()
file(READ ${VARO_CA_BUNDLE} VARO_CA_PEM)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/signal/src/service_roots.cpp.in
               ${CMAKE_CURRENT_BINARY_DIR}/service_roots.cpp @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VARO_CA_BUNDLE})
target_sources(varolink_signal PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/service_roots.cpp)
