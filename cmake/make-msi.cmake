# Builds the machine-wide package (an MSI) of the Windows helper with wixl:
#
#   cmake -DEXE=PATH/Dorvel-Printer-Helper.exe -DVERSION=1.0.1 -DOUT=PATH/x.msi \
#         -P cmake/make-msi.cmake
#
# The build runs it after the link (cmake/msi.cmake); the Wine test runs it
# as well to make packages of other versions. The product code is made from
# the version, so that the same version always gives the same code (a
# detection rule may name it) and each version is a product of its own, which
# a newer package replaces.
foreach(_var EXE VERSION OUT)
  if(NOT DEFINED ${_var} OR "${${_var}}" STREQUAL "")
    message(FATAL_ERROR "make-msi: set -D${_var}=...")
  endif()
endforeach()
if(NOT VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+$")
  message(FATAL_ERROR "make-msi: VERSION must be three numbers, not ${VERSION}")
endif()
find_program(WIXL wixl)
if(NOT WIXL)
  message(FATAL_ERROR "make-msi: wixl (msitools) is not installed")
endif()

# The package's upgrade code (packaging/printer-helper.wxs) is the namespace.
set(_upgrade_code CE6E5788-2921-44DA-95F9-0338C1E73981)
string(UUID _product_code NAMESPACE ${_upgrade_code} NAME "Dorvel printer helper ${VERSION}" TYPE SHA1 UPPER)

# wixl finds the files a package holds by relative names only: the
# executable is staged under the name it gets in the package.
get_filename_component(_out "${OUT}" ABSOLUTE)
set(_stage "${_out}.stage")
file(REMOVE_RECURSE "${_stage}")
file(MAKE_DIRECTORY "${_stage}")
file(COPY_FILE "${EXE}" "${_stage}/Dorvel Printer Helper.exe")
execute_process(
  COMMAND ${WIXL} -a x64 -D Version=${VERSION} -D ProductCode=${_product_code}
          "-D" "Exe=Dorvel Printer Helper.exe" -o "${_out}.tmp"
          ${CMAKE_CURRENT_LIST_DIR}/../packaging/printer-helper.wxs
  WORKING_DIRECTORY "${_stage}"
  RESULT_VARIABLE _rc
  OUTPUT_VARIABLE _output
  ERROR_VARIABLE _output)
file(REMOVE_RECURSE "${_stage}")
if(NOT _rc EQUAL 0 OR NOT EXISTS "${_out}.tmp")
  file(REMOVE "${_out}.tmp")
  message(FATAL_ERROR "make-msi: wixl failed (${_rc}): ${_output}")
endif()
file(RENAME "${_out}.tmp" "${_out}")
message(STATUS "make-msi: ${_out}, version ${VERSION}, product code {${_product_code}}")
