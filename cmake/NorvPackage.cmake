# norv_install_package(<library>...)
#
# Installs the client libraries, listed so that each comes before the ones it
# links, as the CMake package "norv" and as the pkg-config module "norv",
# under the GNUInstallDirs directories (LIBDIR is lib/ or, for the prefix
# /usr on Debian, lib/<multiarch>/):
#
#   LIBDIR/lib<library>.a               each static library
#   include/norv/<dir>/<header>.h       the public headers, as under include/
#   LIBDIR/cmake/norv/                  norvConfig.cmake, its version file and
#                                       the targets, named norv::<library>
#   LIBDIR/pkgconfig/norv.pc            every library, in link order; the
#                                       prefix is found from its own place
#
# A consumer then writes
#
#   find_package(norv 1.0 REQUIRED)
#   target_link_libraries(app PRIVATE norv::norv_node)
#
# or, without CMake,
#
#   c++ -std=c++23 app.cc $(pkg-config --cflags --libs norv)
#
# The list must be closed under linking: a static library hands its
# dependencies, private ones included, on to the final link, so every
# library target another one links has to be in the package too (CMake
# stops at generation otherwise).
# External dependencies are found again by norvConfig.cmake
# (cmake/norvConfig.cmake.in) and named in norv.pc (cmake/norv.pc.in).
include_guard(GLOBAL)
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

function(norv_install_package)
  set(cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/norv)
  install(TARGETS ${ARGN} EXPORT norvTargets
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT norv_dev
          FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT norv_dev
          INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(EXPORT norvTargets NAMESPACE norv:: DESTINATION ${cmake_dir} COMPONENT norv_dev)

  set(config_dir ${PROJECT_BINARY_DIR}/norv-package)
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/norvConfig.cmake.in
                                ${config_dir}/norvConfig.cmake
                                INSTALL_DESTINATION ${cmake_dir})
  # One major version keeps the interface; the package follows the
  # project's version.
  write_basic_package_version_file(${config_dir}/norvConfigVersion.cmake
                                   VERSION ${PROJECT_VERSION}
                                   COMPATIBILITY SameMajorVersion)
  install(FILES ${config_dir}/norvConfig.cmake ${config_dir}/norvConfigVersion.cmake
          DESTINATION ${cmake_dir} COMPONENT norv_dev)

  list(TRANSFORM ARGN PREPEND "-l" OUTPUT_VARIABLE libs)
  list(JOIN libs " " NORV_PC_LIBS)
  file(RELATIVE_PATH NORV_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig
       ${CMAKE_INSTALL_PREFIX})
  string(REGEX REPLACE "/$" "" NORV_PC_TO_PREFIX "${NORV_PC_TO_PREFIX}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/norv.pc.in ${config_dir}/norv.pc @ONLY)
  install(FILES ${config_dir}/norv.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
          COMPONENT norv_dev)
endfunction()
