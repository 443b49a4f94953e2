# Authenticode signing of the Windows executable, when the build is given a
# key. Two ways, one at a time:
#
# A PKCS#12 file
#   DORVEL_SIGN_PKCS12          the certificate and its key, a PKCS#12 file
#   DORVEL_SIGN_PASSWORD_FILE   a file that holds the PKCS#12 password
#
# A key on a hardware token or in an HSM, through its PKCS#11 module
#   DORVEL_SIGN_PKCS11_MODULE   the vendor's PKCS#11 module (a .so file)
#   DORVEL_SIGN_PKCS11_KEY      the key's PKCS#11 URI (RFC 7512), for example
#                               pkcs11:token=Codesign;object=release;type=private
#   DORVEL_SIGN_PKCS11_CERT     the certificate's PKCS#11 URI (type=cert), or
#                               the absolute path of a PEM certificate file
#                               when the token holds the key only
#   DORVEL_SIGN_PASSWORD_FILE   optional: a file that holds the token's PIN
#   DORVEL_SIGN_PKCS11_ENGINE   optional: the OpenSSL engine that loads the
#                               module (empty: osslsigncode loads the engine
#                               named "pkcs11", Debian's
#                               libengine-pkcs11-openssl)
#
# For both
#   DORVEL_SIGN_CHAIN           optional: intermediate certificates (PEM) to
#                               add to the signature
#   DORVEL_SIGN_TIMESTAMP_URL   an RFC 3161 time-stamping service (http or
#                               https); empty: no time-stamp. A release needs
#                               one: without it the signature stops being
#                               valid when the certificate expires
#   DORVEL_SIGN_VERIFY_CAFILE   optional: the trusted certificates (PEM) the
#                               signature is verified against after signing
#                               (empty: the system's CAs)
#   DORVEL_SIGN_VERIFY_TSA_CAFILE  optional: the same for the time-stamp
#
# The password and the PIN are only ever read from their file by
# osslsigncode: never on a command line, in the cache or in a log. A PKCS#11
# URI that carries a "pin-value" is refused for the same reason.
#
# The helper target signs its executable right after every link, and then
# verifies the signature (cmake/sign.cmake does the work, so that no path
# passes through a shell; a failure removes the executable and fails the
# build). Every setting is written into one file, signing-settings.cmake in
# the build tree, whose content changes only when a setting does; the link
# depends on it and on every file named above, so a new certificate file, a
# new module or any changed setting links and signs again. What sits inside
# a token cannot be seen by the build: after a new certificate is put on a
# token under the same URI, run the target "sign-again".

set(DORVEL_SIGN_PKCS12 "" CACHE FILEPATH "PKCS#12 file to sign the Windows executable with (empty: unsigned, or PKCS#11)")
set(DORVEL_SIGN_PASSWORD_FILE "" CACHE FILEPATH "File holding the password of DORVEL_SIGN_PKCS12, or the PIN of the PKCS#11 token")
set(DORVEL_SIGN_PKCS11_MODULE "" CACHE FILEPATH "PKCS#11 module of the token that holds the signing key (empty: no PKCS#11)")
set(DORVEL_SIGN_PKCS11_KEY "" CACHE STRING "PKCS#11 URI of the signing key")
set(DORVEL_SIGN_PKCS11_CERT "" CACHE STRING "PKCS#11 URI of the signing certificate, or a PEM certificate file")
set(DORVEL_SIGN_PKCS11_ENGINE "" CACHE FILEPATH "Optional OpenSSL engine for PKCS#11 (empty: the engine named pkcs11)")
set(DORVEL_SIGN_CHAIN "" CACHE FILEPATH "Optional PEM file of intermediate certificates to add to the signature")
set(DORVEL_SIGN_TIMESTAMP_URL "" CACHE STRING "RFC 3161 time-stamping URL for the signature (empty: no time-stamp)")
set(DORVEL_SIGN_VERIFY_CAFILE "" CACHE FILEPATH "Optional trusted certificates for verifying the signature (empty: the system's CAs)")
set(DORVEL_SIGN_VERIFY_TSA_CAFILE "" CACHE FILEPATH "Optional trusted certificates for verifying the time-stamp")

if(NOT WIN32)
  return()
endif()

function(_dorvel_sign_file_setting var)
  if("${${var}}" STREQUAL "")
    return()
  endif()
  if(NOT IS_ABSOLUTE "${${var}}")
    message(FATAL_ERROR "signing: ${var} must be an absolute path")
  endif()
  if(NOT EXISTS "${${var}}")
    message(FATAL_ERROR "signing: ${var} names a file that does not exist: ${${var}}")
  endif()
endfunction()

set(_mode)
if(DORVEL_SIGN_PKCS12 AND DORVEL_SIGN_PKCS11_MODULE)
  message(FATAL_ERROR "signing: set DORVEL_SIGN_PKCS12 or DORVEL_SIGN_PKCS11_MODULE, not both")
elseif(DORVEL_SIGN_PKCS12)
  if(NOT DORVEL_SIGN_PASSWORD_FILE)
    message(FATAL_ERROR "signing: set both DORVEL_SIGN_PKCS12 and DORVEL_SIGN_PASSWORD_FILE, or neither")
  endif()
  set(_mode pkcs12)
elseif(DORVEL_SIGN_PKCS11_MODULE)
  if(NOT DORVEL_SIGN_PKCS11_KEY OR NOT DORVEL_SIGN_PKCS11_CERT)
    message(FATAL_ERROR "signing: DORVEL_SIGN_PKCS11_MODULE needs DORVEL_SIGN_PKCS11_KEY and DORVEL_SIGN_PKCS11_CERT")
  endif()
  set(_mode pkcs11)
elseif(DORVEL_SIGN_PASSWORD_FILE OR DORVEL_SIGN_PKCS11_KEY OR DORVEL_SIGN_PKCS11_CERT)
  message(FATAL_ERROR "signing: DORVEL_SIGN_PASSWORD_FILE, DORVEL_SIGN_PKCS11_KEY or DORVEL_SIGN_PKCS11_CERT is set "
                      "without DORVEL_SIGN_PKCS12 or DORVEL_SIGN_PKCS11_MODULE")
endif()
if(NOT _mode)
  return()
endif()

set(_files DORVEL_SIGN_PASSWORD_FILE DORVEL_SIGN_CHAIN DORVEL_SIGN_VERIFY_CAFILE DORVEL_SIGN_VERIFY_TSA_CAFILE)
if(_mode STREQUAL "pkcs12")
  list(APPEND _files DORVEL_SIGN_PKCS12)
else()
  list(APPEND _files DORVEL_SIGN_PKCS11_MODULE DORVEL_SIGN_PKCS11_ENGINE)
  foreach(_uri DORVEL_SIGN_PKCS11_KEY DORVEL_SIGN_PKCS11_CERT)
    if("${${_uri}}" MATCHES "[;?]pin-value=")
      message(FATAL_ERROR "signing: ${_uri} carries a pin-value; put the PIN in DORVEL_SIGN_PASSWORD_FILE instead")
    endif()
  endforeach()
  if(NOT DORVEL_SIGN_PKCS11_KEY MATCHES "^pkcs11:")
    message(FATAL_ERROR "signing: DORVEL_SIGN_PKCS11_KEY must be a PKCS#11 URI (pkcs11:...)")
  endif()
  if(NOT DORVEL_SIGN_PKCS11_CERT MATCHES "^pkcs11:")
    list(APPEND _files DORVEL_SIGN_PKCS11_CERT)
  endif()
endif()
set(_depends)
foreach(_f ${_files})
  _dorvel_sign_file_setting(${_f})
  if(NOT "${${_f}}" STREQUAL "")
    list(APPEND _depends "${${_f}}")
  endif()
endforeach()
if(NOT "${DORVEL_SIGN_TIMESTAMP_URL}" STREQUAL "" AND NOT DORVEL_SIGN_TIMESTAMP_URL MATCHES "^https?://[^ ]+$")
  message(FATAL_ERROR "signing: DORVEL_SIGN_TIMESTAMP_URL must be an http:// or https:// URL")
endif()

find_program(DORVEL_OSSLSIGNCODE osslsigncode)
if(NOT DORVEL_OSSLSIGNCODE)
  message(FATAL_ERROR "signing: osslsigncode was not found (Debian package osslsigncode)")
endif()

# The settings, one bracket argument each so that no URI needs escaping.
# file(CONFIGURE) leaves the file alone when its content is the same, so the
# link only runs again when a setting changes.
set(_settings "set(MODE ${_mode})\nset(OSSLSIGNCODE [==[${DORVEL_OSSLSIGNCODE}]==])\n")
foreach(_v PKCS12 PASSWORD_FILE PKCS11_MODULE PKCS11_KEY PKCS11_CERT PKCS11_ENGINE CHAIN TIMESTAMP_URL
           VERIFY_CAFILE VERIFY_TSA_CAFILE)
  string(APPEND _settings "set(${_v} [==[${DORVEL_SIGN_${_v}}]==])\n")
endforeach()
set(_settings_file "${CMAKE_BINARY_DIR}/signing-settings.cmake")
file(CONFIGURE OUTPUT "${_settings_file}" CONTENT "${_settings}" @ONLY)

if(_mode STREQUAL "pkcs12")
  message(STATUS "signing: the Windows executable is signed with ${DORVEL_SIGN_PKCS12}")
else()
  message(STATUS "signing: the Windows executable is signed with ${DORVEL_SIGN_PKCS11_KEY} through ${DORVEL_SIGN_PKCS11_MODULE}")
endif()
if("${DORVEL_SIGN_TIMESTAMP_URL}" STREQUAL "")
  message(STATUS "signing: no time-stamp (set DORVEL_SIGN_TIMESTAMP_URL for a release)")
endif()

set_property(TARGET helper APPEND PROPERTY LINK_DEPENDS
  "${_settings_file}" "${CMAKE_CURRENT_LIST_DIR}/sign.cmake" ${_depends})
set(_sign_command ${CMAKE_COMMAND}
  -DSETTINGS=${_settings_file}
  -DEXECUTABLE=$<TARGET_FILE:helper>
  -P ${CMAKE_CURRENT_LIST_DIR}/sign.cmake)
add_custom_command(TARGET helper POST_BUILD
  COMMAND ${_sign_command}
  COMMENT "Signing $<TARGET_FILE_NAME:helper>"
  VERBATIM)
add_custom_target(sign-again
  COMMAND ${_sign_command}
  DEPENDS helper
  COMMENT "Signing $<TARGET_FILE_NAME:helper> again"
  VERBATIM)
