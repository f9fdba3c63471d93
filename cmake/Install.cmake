# What a user installs, and the packages made from the same rules. Nothing
# of the tests, benchmarks or fuzzers has an install rule.

set(pcx_doc_build_dir ${CMAKE_BINARY_DIR}/doc)
set(PCX_RELEASE_DATE 2026-12-25)
configure_file(${CMAKE_SOURCE_DIR}/doc/pcxhost.1.in ${pcx_doc_build_dir}/pcxhost.1 @ONLY)

if(WIN32)
  # The zip holds the plug-in and pcxhost without their debug information;
  # the plug-in's debug file stays beside the zip for whoever debugs a host
  # (no link to it inside the module: nothing named for debugging ships).
  set(PCX_PACKAGE_DIR ${CMAKE_BINARY_DIR}/packages)
  set(pcx_stripped_dir ${CMAKE_BINARY_DIR}/stripped)
  set(pcx_module_debug ${PCX_PACKAGE_DIR}/PCX${PCX_MODULE_SUFFIX}.debug)
  add_custom_command(
    OUTPUT ${pcx_stripped_dir}/PCX${PCX_MODULE_SUFFIX} ${pcx_module_debug}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${pcx_stripped_dir} ${PCX_PACKAGE_DIR}
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:PCX> ${pcx_module_debug}
    COMMAND ${CMAKE_OBJCOPY} --strip-all $<TARGET_FILE:PCX> ${pcx_stripped_dir}/PCX${PCX_MODULE_SUFFIX}
    DEPENDS PCX
    COMMENT "Stripping the plug-in's debug information into its own file"
    VERBATIM)
  foreach(program pcxhost.exe PLUGIN.dll)
    string(REGEX REPLACE "[.].*" "" target ${program})
    add_custom_command(
      OUTPUT ${pcx_stripped_dir}/${program}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${pcx_stripped_dir}
      COMMAND ${CMAKE_OBJCOPY} --strip-all $<TARGET_FILE:${target}> ${pcx_stripped_dir}/${program}
      DEPENDS ${target}
      VERBATIM)
  endforeach()
  add_custom_target(pcx_stripped ALL DEPENDS ${pcx_stripped_dir}/PCX${PCX_MODULE_SUFFIX}
    ${pcx_stripped_dir}/pcxhost.exe ${pcx_stripped_dir}/PLUGIN.dll)
  configure_file(${CMAKE_SOURCE_DIR}/INSTALL-Windows.txt ${pcx_doc_build_dir}/INSTALL-Windows.txt
    @ONLY NEWLINE_STYLE WIN32)

  # The plug-in for a host at the top; pcxhost in a folder of its own with
  # the stand-in support library it loads from there and a copy of the
  # plug-in, so that it runs where the zip was unpacked. The stand-in is
  # never beside the plug-in a host gets.
  install(PROGRAMS ${pcx_stripped_dir}/PCX${PCX_MODULE_SUFFIX} DESTINATION .)
  install(FILES ${CMAKE_SOURCE_DIR}/LICENSE ${CMAKE_SOURCE_DIR}/CHANGELOG.md
    ${pcx_doc_build_dir}/INSTALL-Windows.txt DESTINATION .)
  install(PROGRAMS ${pcx_stripped_dir}/pcxhost.exe ${pcx_stripped_dir}/PLUGIN.dll
    ${pcx_stripped_dir}/PCX${PCX_MODULE_SUFFIX} DESTINATION pcxhost)

  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME pcxhost-${PROJECT_VERSION}-windows-x86_64)
else()
  set(PCX_PACKAGE_DIR ${CMAKE_BINARY_DIR}/packages)
  # Relative run paths: the tree can be moved or copied anywhere. The build
  # tree keeps the libraries beside pcxhost; the installed tree gets the
  # program linked for its own layout.
  install(TARGETS pcxhost_installed RUNTIME DESTINATION ${PCX_INSTALL_BIN_DIR})
  install(TARGETS PCX PLUGIN LIBRARY DESTINATION ${PCX_INSTALL_MODULE_DIR})
  install(FILES ${pcx_doc_build_dir}/pcxhost.1 DESTINATION share/man/man1)
  install(FILES ${CMAKE_SOURCE_DIR}/doc/pcxhost.bash-completion
    DESTINATION share/bash-completion/completions RENAME pcxhost)
  install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/LICENSE ${CMAKE_SOURCE_DIR}/CHANGELOG.md
    DESTINATION share/doc/pcxhost)

  set(CPACK_GENERATOR TGZ DEB)
  set(CPACK_PACKAGE_FILE_NAME pcxhost-${PROJECT_VERSION}-linux-x86_64)
  set(CPACK_STRIP_FILES ON)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # Loaded at first use by a save from PNG, so not among the linked objects
  # the dependencies come from; without it saves read PNG whole.
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libisal2")
  set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "The PCX plug-in authors")
endif()

set(CPACK_PACKAGE_NAME pcxhost)
set(CPACK_PACKAGE_VENDOR "The PCX plug-in authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "PCX file-format plug-in and pcxhost, a command-line host for it")
set(CPACK_PACKAGE_DESCRIPTION "The PCX file-format plug-in module for a host image editor, with\npcxhost, which loads it to open and save PCX images from the command line\n(to and from PNG and netpbm), and the stand-in support library the two need.")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DIRECTORY ${PCX_PACKAGE_DIR})
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
