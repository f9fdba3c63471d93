# A GoogleTest program of the suite: its sources, what it links and includes,
# warnings as errors, and its tests found for ctest.
#
#   pcx_test_program(NAME SOURCES ...
#     [LIBRARIES ...] [INCLUDES ...] [DEFINITIONS ...] [DEPENDS ...]
#     [MODULE]                 # PCX_TEST_MODULE names the built module, built first
#     [NO_PRETTY_VALUES]
#     [EMULATOR ...]           # what runs it instead of the build's own emulator
#     [PROPERTIES ...])        # for each test found
function(pcx_test_program name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "MODULE;NO_PRETTY_VALUES"
    "" "SOURCES;LIBRARIES;INCLUDES;DEFINITIONS;DEPENDS;EMULATOR;PROPERTIES")
  add_executable(${name} ${arg_SOURCES})
  pcx_testing_program(${name})
  target_link_libraries(${name} PRIVATE ${arg_LIBRARIES} GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/Tests/common ${arg_INCLUDES})
  target_compile_definitions(${name} PRIVATE ${arg_DEFINITIONS})
  if(arg_MODULE)
    target_compile_definitions(${name} PRIVATE PCX_TEST_MODULE="$<TARGET_FILE:PCX>")
    list(APPEND arg_DEPENDS PCX)
  endif()
  if(arg_DEPENDS)
    add_dependencies(${name} ${arg_DEPENDS})
  endif()
  pcx_warnings(${name})
  # Discovery takes the emulator as it stands when it is called.
  if(arg_EMULATOR)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${arg_EMULATOR}")
  endif()
  set(discovery ${PCX_DISCOVERY})
  if(arg_NO_PRETTY_VALUES)
    list(APPEND discovery NO_PRETTY_VALUES)
  endif()
  if(arg_PROPERTIES)
    list(APPEND discovery PROPERTIES ${arg_PROPERTIES})
  endif()
  gtest_discover_tests(${name} ${discovery})
endfunction()
