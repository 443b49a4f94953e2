# Signs one executable in place and verifies the signature; run by the
# helper target after it links, and by the target "sign-again" (see
# cmake/signing.cmake, which writes the settings file):
#
#   cmake -DSETTINGS=.../signing-settings.cmake -DEXECUTABLE=... -P sign.cmake
#
# The signed copy is written next to the executable, verified with
# "osslsigncode verify", and then takes its place. When signing or the
# verification fails the executable is removed, so that an unsigned or
# badly signed copy cannot be shipped by mistake and the next build links
# and signs again. osslsigncode's output is shown only on a failure; it
# never holds the password or PIN, which it reads from their file itself.
foreach(_v SETTINGS EXECUTABLE)
  if(NOT DEFINED ${_v} OR "${${_v}}" STREQUAL "")
    message(FATAL_ERROR "sign.cmake: ${_v} is not set")
  endif()
endforeach()
include("${SETTINGS}")

set(_signed "${EXECUTABLE}.signed")
file(REMOVE "${_signed}")

# CMake wraps a message's long lines, so the words a reader (or a script)
# looks for come first and the path, whose length varies, on a line of its own.
function(_fail what rc out)
  file(REMOVE "${_signed}" "${EXECUTABLE}")
  message(FATAL_ERROR "${what} failed (${rc}):\n${EXECUTABLE}\n${out}")
endfunction()

# A PKCS#11 URI holds semicolons, CMake's list separator: every value goes
# into the argument list with its semicolons escaped, so that it stays one
# argument of osslsigncode.
function(_arg list)
  set(_l "${${list}}")
  math(EXPR _last "${ARGC} - 1")
  foreach(_i RANGE 1 ${_last})
    string(REPLACE ";" "\\;" _a "${ARGV${_i}}")
    list(APPEND _l "${_a}")
  endforeach()
  set(${list} "${_l}" PARENT_SCOPE)
endfunction()
set(_args sign)
if(MODE STREQUAL "pkcs12")
  _arg(_args -pkcs12 "${PKCS12}" -readpass "${PASSWORD_FILE}")
else()
  if(NOT "${PKCS11_ENGINE}" STREQUAL "")
    _arg(_args -pkcs11engine "${PKCS11_ENGINE}")
  endif()
  _arg(_args -pkcs11module "${PKCS11_MODULE}" -key "${PKCS11_KEY}")
  if(PKCS11_CERT MATCHES "^pkcs11:")
    _arg(_args -pkcs11cert "${PKCS11_CERT}")
  else()
    _arg(_args -certs "${PKCS11_CERT}")
  endif()
  if(NOT "${PASSWORD_FILE}" STREQUAL "")
    _arg(_args -readpass "${PASSWORD_FILE}")
  endif()
endif()
if(NOT "${CHAIN}" STREQUAL "")
  _arg(_args -ac "${CHAIN}")
endif()
if(NOT "${TIMESTAMP_URL}" STREQUAL "")
  _arg(_args -ts "${TIMESTAMP_URL}")
endif()
execute_process(
  COMMAND "${OSSLSIGNCODE}" ${_args} -h sha256 -in "${EXECUTABLE}" -out "${_signed}"
  RESULT_VARIABLE _rc
  OUTPUT_VARIABLE _out
  ERROR_VARIABLE _out)
if(NOT _rc EQUAL 0 OR NOT EXISTS "${_signed}")
  _fail("signing" "${_rc}" "${_out}")
endif()

# Verification: the certificate chains to a trusted CA and, with a
# time-stamp, the time-stamp verifies too. Revocation lists are not fetched
# (-ignore-cdp): the build does not depend on a CA's server being up.
set(_verify verify)
_arg(_verify -in "${_signed}" -ignore-cdp)
if(NOT "${VERIFY_CAFILE}" STREQUAL "")
  _arg(_verify -CAfile "${VERIFY_CAFILE}")
endif()
if(NOT "${VERIFY_TSA_CAFILE}" STREQUAL "")
  _arg(_verify -TSA-CAfile "${VERIFY_TSA_CAFILE}")
endif()
execute_process(
  COMMAND "${OSSLSIGNCODE}" ${_verify}
  RESULT_VARIABLE _rc
  OUTPUT_VARIABLE _out
  ERROR_VARIABLE _out)
if(NOT _rc EQUAL 0)
  _fail("verifying the signature" "${_rc}" "${_out}")
endif()
file(RENAME "${_signed}" "${EXECUTABLE}")
message(STATUS "signed and verified ${EXECUTABLE}")
