# Settings for the Windows build: the host support library's import library
# and, when cross-compiling, Wine to run what was built.

# The module links against exactly the functions a host's PLUGIN.dll offers,
# from a definition file, not against the stand-in, which exports the calls
# of its own host besides.
find_program(PCX_DLLTOOL NAMES ${CMAKE_DLLTOOL} x86_64-w64-mingw32-dlltool dlltool REQUIRED)
set(PCX_PLUGIN_IMPORTS ${CMAKE_BINARY_DIR}/lib/libPLUGIN_imports.a)
add_custom_command(
  OUTPUT ${PCX_PLUGIN_IMPORTS}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/lib
  COMMAND ${PCX_DLLTOOL} -d ${CMAKE_SOURCE_DIR}/FileFormats/PCX/host/PLUGIN.def -D PLUGIN.dll -l ${PCX_PLUGIN_IMPORTS}
  DEPENDS ${CMAKE_SOURCE_DIR}/FileFormats/PCX/host/PLUGIN.def
  COMMENT "Import library for PLUGIN.dll"
  VERBATIM)
add_custom_target(pcx_plugin_imports DEPENDS ${PCX_PLUGIN_IMPORTS})

if(CMAKE_CROSSCOMPILING)
  # Every Windows program the tests start runs through Wine, in prefixes of
  # this build's own: one without a display, one under Xvfb for windows.
  set(PCX_WINE_DIR ${CMAKE_BINARY_DIR}/wine)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/Tests/windows/wine-run.sh ${PCX_WINE_DIR}/headless)
  set(PCX_WINE_GUI_EMULATOR ${CMAKE_SOURCE_DIR}/Tests/windows/wine-gui-run.sh ${PCX_WINE_DIR}/gui)
  # Test executables are listed when the tests run, not when they are built.
  set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
  # Screenshots and other files a person may want to look at after a run.
  set(PCX_TEST_ARTEFACTS ${CMAKE_BINARY_DIR}/artefacts)
endif()
