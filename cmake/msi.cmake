# The machine-wide package: Dorvel-Printer-Helper-VERSION.msi beside the
# executable, remade whenever the executable (signed, when the build signs)
# or the package's description changes. Needs wixl (Debian's msitools, which
# scripts/setup.sh installs); without it the build goes on without the
# package and says so.
if(NOT WIN32)
  return()
endif()

file(READ ${CMAKE_CURRENT_LIST_DIR}/../src/common.hpp _msi_common)
string(REGEX MATCH "helperVersion = \"([0-9]+\\.[0-9]+\\.[0-9]+)\"" _ "${_msi_common}")
if(NOT CMAKE_MATCH_1)
  message(FATAL_ERROR "msi: helperVersion not found in src/common.hpp")
endif()
set(DORVEL_MSI_VERSION ${CMAKE_MATCH_1})

find_program(DORVEL_WIXL wixl)
if(NOT DORVEL_WIXL)
  message(STATUS "msi: wixl (msitools) not found: the build makes no MSI package")
  return()
endif()

set(DORVEL_MSI ${CMAKE_BINARY_DIR}/Dorvel-Printer-Helper-${DORVEL_MSI_VERSION}.msi)
add_custom_command(
  OUTPUT ${DORVEL_MSI}
  COMMAND ${CMAKE_COMMAND} -DEXE=$<TARGET_FILE:helper> -DVERSION=${DORVEL_MSI_VERSION} -DOUT=${DORVEL_MSI}
          -P ${CMAKE_CURRENT_LIST_DIR}/make-msi.cmake
  DEPENDS helper $<TARGET_FILE:helper> ${CMAKE_CURRENT_LIST_DIR}/make-msi.cmake
          ${CMAKE_CURRENT_LIST_DIR}/../packaging/printer-helper.wxs
  COMMENT "Making the MSI package ${DORVEL_MSI}"
  VERBATIM)
add_custom_target(msi ALL DEPENDS ${DORVEL_MSI})
