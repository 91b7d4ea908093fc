include(CMakePackageConfigHelpers)

install(TARGETS vadu2_0V EXPORT vadu2_0VTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/host/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vadu2_0V
  FILES_MATCHING PATTERN "*.h")
install(TARGETS divo_vad2_0A LIBRARY DESTINATION ${VADU_PLUGIN_SUBDIR})
# Beside the host's headers, so that the package's include folder reaches it as
# "divo_vad2_0A/properties.h".
install(DIRECTORY ${PROJECT_SOURCE_DIR}/src/lib/duduruz_ozo/include/divo_vad2_0A
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vadu2_0V)

install(EXPORT vadu2_0VTargets NAMESPACE vadu2_0V::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/vadu2_0V)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/vadu2_0VConfig.cmake.in
  ${PROJECT_BINARY_DIR}/vadu2_0VConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/vadu2_0V
  PATH_VARS VADU_PLUGIN_SUBDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vadu2_0VConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vadu2_0VConfig.cmake
  ${PROJECT_BINARY_DIR}/vadu2_0VConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/vadu2_0V)

# The prefix as seen from the .pc file, so that an installation can move as a whole.
file(RELATIVE_PATH VADU_PC_PREFIX "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
string(REGEX REPLACE "/$" "" VADU_PC_PREFIX "${VADU_PC_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/vadu2_0V.pc.in ${PROJECT_BINARY_DIR}/vadu2_0V.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vadu2_0V.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The users' README, not the developers' one at the top of the tree.
install(FILES ${PROJECT_SOURCE_DIR}/doc/README.md ${PROJECT_SOURCE_DIR}/LICENSE
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/doc/kogif.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
