# cmake --install: the shared library, its headers, a CMake package for
# find_package(VARNOX) and a pkg-config file.
include(CMakePackageConfigHelpers)

install(TARGETS VARNOX EXPORT VARNOXTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES device/VARNOX.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/VARNOX/device)
install(FILES serial/COMPort.h serial/Export.h serial/SerialTypes.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/VARNOX/serial)
# Manual pages of the library and of the two programs; Windows has no man.
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Windows")
  install(FILES man/VARNOX.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)
  install(FILES man/VARNOX-Test.1 man/VARNOX-Sim.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

set(VARNOX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/VARNOX)
install(EXPORT VARNOXTargets NAMESPACE VARNOX:: DESTINATION ${VARNOX_CMAKE_DIR})
configure_package_config_file(cmake/VARNOXConfig.cmake.in
  ${PROJECT_BINARY_DIR}/VARNOXConfig.cmake INSTALL_DESTINATION ${VARNOX_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/VARNOXConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/VARNOXConfig.cmake
  ${PROJECT_BINARY_DIR}/VARNOXConfigVersion.cmake DESTINATION ${VARNOX_CMAKE_DIR})

# The pkg-config file finds the prefix from where it lies itself, so the
# installed tree is right whatever prefix cmake --install is given, under
# DESTDIR, and after it is moved. The way up from its folder to the prefix
# follows the library folder (lib, lib64, lib/x86_64-linux-gnu, ...). A
# folder given as an absolute path stays where it is, and so does the file.
set(VARNOX_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${VARNOX_PC_DIR}")
  set(VARNOX_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH VARNOX_PC_UP "/prefix/${VARNOX_PC_DIR}" "/prefix")
  string(REGEX REPLACE "/$" "" VARNOX_PC_UP "${VARNOX_PC_UP}")
  set(VARNOX_PC_PREFIX "\${pcfiledir}/${VARNOX_PC_UP}")
endif()
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(VARNOX_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(VARNOX_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
configure_file(cmake/VARNOX.pc.in ${PROJECT_BINARY_DIR}/VARNOX.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/VARNOX.pc DESTINATION ${VARNOX_PC_DIR})
