# Authenticode signing of the Windows executable, when the build is given a
# certificate:
#
#   DORVEL_SIGN_PKCS12         the certificate and its key, a PKCS#12 file
#   DORVEL_SIGN_PASSWORD_FILE  a file that holds the PKCS#12 password (the
#                              password itself is never put on a command
#                              line or in the cache)
#   DORVEL_SIGN_TIMESTAMP_URL  optional: an RFC 3161 time-stamping service
#
# With the first two set, the helper target signs its executable right after
# every link, with Debian's osslsigncode (cmake/sign.cmake does the work, so
# that no path passes through a shell). Without them the build is unsigned.

set(DORVEL_SIGN_PKCS12 "" CACHE FILEPATH "PKCS#12 file to sign the Windows executable with (empty: unsigned)")
set(DORVEL_SIGN_PASSWORD_FILE "" CACHE FILEPATH "File holding the password of DORVEL_SIGN_PKCS12")
set(DORVEL_SIGN_TIMESTAMP_URL "" CACHE STRING "Optional time-stamping URL for the signature")

if(NOT WIN32)
  return()
endif()

if(DORVEL_SIGN_PKCS12 AND DORVEL_SIGN_PASSWORD_FILE)
  foreach(_f DORVEL_SIGN_PKCS12 DORVEL_SIGN_PASSWORD_FILE)
    if(NOT IS_ABSOLUTE "${${_f}}")
      message(FATAL_ERROR "signing: ${_f} must be an absolute path")
    endif()
    if(NOT EXISTS "${${_f}}")
      message(FATAL_ERROR "signing: ${_f} names a file that does not exist: ${${_f}}")
    endif()
  endforeach()
  find_program(DORVEL_OSSLSIGNCODE osslsigncode)
  if(NOT DORVEL_OSSLSIGNCODE)
    message(FATAL_ERROR "signing: osslsigncode was not found (Debian package osslsigncode)")
  endif()
  message(STATUS "signing: the Windows executable is signed with ${DORVEL_SIGN_PKCS12}")
  add_custom_command(TARGET helper POST_BUILD
    COMMAND ${CMAKE_COMMAND}
            -DOSSLSIGNCODE=${DORVEL_OSSLSIGNCODE}
            -DPKCS12=${DORVEL_SIGN_PKCS12}
            -DPASSWORD_FILE=${DORVEL_SIGN_PASSWORD_FILE}
            -DTIMESTAMP_URL=${DORVEL_SIGN_TIMESTAMP_URL}
            -DEXECUTABLE=$<TARGET_FILE:helper>
            -P ${CMAKE_CURRENT_LIST_DIR}/sign.cmake
    COMMENT "Signing $<TARGET_FILE_NAME:helper>"
    VERBATIM)
elseif(DORVEL_SIGN_PKCS12 OR DORVEL_SIGN_PASSWORD_FILE)
  message(FATAL_ERROR "signing: set both DORVEL_SIGN_PKCS12 and DORVEL_SIGN_PASSWORD_FILE, or neither")
endif()
