# The module's resources: a generator run on the build machine writes the
# binary ones; on Windows the resource script turns them, with the dialog,
# string table and version block, into an object linked into the module.
# Other platforms only generate the binaries, which the tests check.

set(pcx_resources_dir ${CMAKE_CURRENT_LIST_DIR})
set(PCX_RESOURCE_SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR} CACHE INTERNAL "Resource sources and the shared module texts")
set(PCX_RESOURCE_BIN_DIR ${CMAKE_BINARY_DIR}/resources CACHE INTERNAL "Generated binary resources")
set(pcx_resource_bins
  ${PCX_RESOURCE_BIN_DIR}/PIPL.bin
  ${PCX_RESOURCE_BIN_DIR}/PIMI.bin
  ${PCX_RESOURCE_BIN_DIR}/HXQF.bin
  ${PCX_RESOURCE_BIN_DIR}/EXVW.bin)

if(CMAKE_CROSSCOMPILING)
  include(ExternalProject)
  set(pcx_generator_dir ${CMAKE_BINARY_DIR}/resource-generator)
  set(pcx_generator ${pcx_generator_dir}/GenerateResources${CMAKE_HOST_EXECUTABLE_SUFFIX})
  ExternalProject_Add(pcx_resource_generator
    SOURCE_DIR ${pcx_resources_dir}/HostTool
    BINARY_DIR ${pcx_generator_dir}
    CMAKE_ARGS -DCMAKE_BUILD_TYPE=Release
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON
    BUILD_BYPRODUCTS ${pcx_generator})
  set(pcx_generator_depends pcx_resource_generator ${pcx_generator})
else()
  add_executable(GenerateResources ${pcx_resources_dir}/GenerateResources.cpp)
  pcx_warnings(GenerateResources)
  # A build tool, kept apart from what a host install would hold.
  set_target_properties(GenerateResources PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)
  set(pcx_generator $<TARGET_FILE:GenerateResources>)
  set(pcx_generator_depends GenerateResources)
endif()

add_custom_command(
  OUTPUT ${pcx_resource_bins}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PCX_RESOURCE_BIN_DIR}
  COMMAND ${pcx_generator} ${PCX_RESOURCE_BIN_DIR}
  DEPENDS ${pcx_generator_depends}
  COMMENT "Generating the module's binary resources"
  VERBATIM)
add_custom_target(pcx_resource_bins ALL DEPENDS ${pcx_resource_bins})

if(WIN32)
  enable_language(RC)
  if(NOT DEFINED PCX_MODULE_SUFFIX)
    set(PCX_MODULE_SUFFIX ".dll")
  endif()
  set(pcx_generated_headers ${CMAKE_BINARY_DIR}/resources-include)
  file(CONFIGURE OUTPUT ${pcx_generated_headers}/ModuleFileName.h
    CONTENT "#define PCX_MODULE_FILE_TEXT \"PCX${PCX_MODULE_SUFFIX}\"\n")

  add_library(pcx_resources OBJECT ${pcx_resources_dir}/PCX.rc)
  target_include_directories(pcx_resources PRIVATE
    ${pcx_resources_dir} ${pcx_generated_headers} ${PCX_RESOURCE_BIN_DIR})
  # The resource compiler does not see changes in the files it embeds.
  set_source_files_properties(${pcx_resources_dir}/PCX.rc PROPERTIES OBJECT_DEPENDS
    "${pcx_resource_bins};${pcx_resources_dir}/ModuleTexts.h;${pcx_generated_headers}/ModuleFileName.h")
  add_dependencies(pcx_resources pcx_resource_bins)
  if(TARGET PCX)
    target_sources(PCX PRIVATE $<TARGET_OBJECTS:pcx_resources>)
  endif()
endif()
