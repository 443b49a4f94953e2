# The helper's resources: the tray ring that the program carries, and on
# Windows the .rc with the version block, the manifest and the icon.
#
# resources/make_icons.py draws both icons at build time into the build
# tree; nothing generated is kept in the repository.
#
# Defines:
#   DORVEL_TRAY_ICON_CPP  C++ source with dorvel::trayIcon and trayIconSize
#   DORVEL_RC_FILE        (Windows only) the .rc to add to the executable

find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(DORVEL_RESOURCE_DIR ${CMAKE_CURRENT_LIST_DIR}/../resources)
cmake_path(NORMAL_PATH DORVEL_RESOURCE_DIR)
set(DORVEL_GENERATED_RESOURCES ${CMAKE_BINARY_DIR}/resources)
file(MAKE_DIRECTORY ${DORVEL_GENERATED_RESOURCES})

set(DORVEL_TRAY_ICON_CPP ${DORVEL_GENERATED_RESOURCES}/tray_icon.cpp)
set(DORVEL_TRAY_ICO ${DORVEL_GENERATED_RESOURCES}/dorvel_tray.ico)
set(DORVEL_APP_ICO ${DORVEL_GENERATED_RESOURCES}/dorvel_app.ico)

add_custom_command(
  OUTPUT ${DORVEL_TRAY_ICON_CPP} ${DORVEL_TRAY_ICO} ${DORVEL_APP_ICO}
  COMMAND ${Python3_EXECUTABLE} ${DORVEL_RESOURCE_DIR}/make_icons.py
          --tray-ico ${DORVEL_TRAY_ICO}
          --tray-cpp ${DORVEL_TRAY_ICON_CPP}
          --app-ico ${DORVEL_APP_ICO}
  DEPENDS ${DORVEL_RESOURCE_DIR}/make_icons.py
  COMMENT "Drawing the tray ring and the program's icon"
  VERBATIM)

if(DORVEL_TESTS)
  # The generator checks its own drawings: sizes, design and that two runs
  # give the same bytes. Registered here, run by CTest with the rest.
  add_test(NAME resources.icons
           COMMAND ${Python3_EXECUTABLE} ${DORVEL_RESOURCE_DIR}/test_icons.py)
  set_tests_properties(resources.icons PROPERTIES LABELS unit TIMEOUT 120)
endif()

if(WIN32)
  enable_language(RC)

  # The name and version are the program's constants in src/common.hpp;
  # the .rc gets them through a small header made from that file.
  set(_common ${CMAKE_CURRENT_LIST_DIR}/../src/common.hpp)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_common})
  file(READ ${_common} _common_text)
  string(REGEX MATCH "displayName = \"([^\"]+)\"" _ "${_common_text}")
  set(_name "${CMAKE_MATCH_1}")
  string(REGEX MATCH "helperVersion = \"([0-9]+)\\.([0-9]+)\\.([0-9]+)\"" _ "${_common_text}")
  if(NOT _name OR NOT CMAKE_MATCH_0)
    message(FATAL_ERROR "resources: displayName or helperVersion not found in ${_common}")
  endif()
  set(_version "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${CMAKE_MATCH_3}")
  set(_binary "${CMAKE_MATCH_1},${CMAKE_MATCH_2},${CMAKE_MATCH_3},0")
  file(CONFIGURE OUTPUT ${DORVEL_GENERATED_RESOURCES}/dorvel_version.h CONTENT
"// Made by the build from src/common.hpp; read by resources/app.rc.
#define DORVEL_NAME \"${_name}\"
#define DORVEL_VERSION \"${_version}\"
#define DORVEL_VERSION_BINARY ${_binary}
")

  set(DORVEL_RC_FILE ${DORVEL_RESOURCE_DIR}/app.rc)
  # windres finds the manifest and the icon through its include folders.
  set_source_files_properties(${DORVEL_RC_FILE} PROPERTIES
    INCLUDE_DIRECTORIES "${DORVEL_RESOURCE_DIR};${DORVEL_GENERATED_RESOURCES}"
    OBJECT_DEPENDS "${DORVEL_APP_ICO};${DORVEL_RESOURCE_DIR}/app.manifest;${DORVEL_GENERATED_RESOURCES}/dorvel_version.h")
endif()
