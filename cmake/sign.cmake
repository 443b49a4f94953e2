# Signs one executable in place; run by the helper target after it links
# (see cmake/signing.cmake):
#
#   cmake -DOSSLSIGNCODE=... -DPKCS12=... -DPASSWORD_FILE=... [-DTIMESTAMP_URL=...]
#         -DEXECUTABLE=... -P sign.cmake
#
# The signed copy is written next to the executable and then takes its
# place. When signing fails the unsigned executable is removed, so that it
# cannot be shipped by mistake and the next build links and signs again.
foreach(_v OSSLSIGNCODE PKCS12 PASSWORD_FILE EXECUTABLE)
  if(NOT DEFINED ${_v} OR "${${_v}}" STREQUAL "")
    message(FATAL_ERROR "sign.cmake: ${_v} is not set")
  endif()
endforeach()

set(_signed "${EXECUTABLE}.signed")
file(REMOVE "${_signed}")
set(_timestamp)
if(NOT "${TIMESTAMP_URL}" STREQUAL "")
  set(_timestamp -ts "${TIMESTAMP_URL}")
endif()
execute_process(
  COMMAND "${OSSLSIGNCODE}" sign -pkcs12 "${PKCS12}" -readpass "${PASSWORD_FILE}" -h sha256 ${_timestamp}
          -in "${EXECUTABLE}" -out "${_signed}"
  RESULT_VARIABLE _rc
  OUTPUT_VARIABLE _out
  ERROR_VARIABLE _out)
if(NOT _rc EQUAL 0 OR NOT EXISTS "${_signed}")
  file(REMOVE "${_signed}" "${EXECUTABLE}")
  message(FATAL_ERROR "signing ${EXECUTABLE} failed (${_rc}):\n${_out}")
endif()
file(RENAME "${_signed}" "${EXECUTABLE}")
