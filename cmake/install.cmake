# Installing pvn: the library and its private services, the header and the
# export table, the tool, the shipped data, the documentation, a CMake
# package (find_package(pvn CONFIG) -> pvn::pvn) and a pkg-config file.
# Layout and run paths: cmake/install_dirs.cmake. Packaging: cmake/package.cmake.
include(CMakePackageConfigHelpers)

# pvn.h carries the version too; the two must agree.
file(STRINGS ${PROJECT_SOURCE_DIR}/include/pvn.h pvn_h_version
     REGEX "^#define PVN_VERSION_STRING \"[^\"]*\"$")
string(REGEX REPLACE ".*\"([^\"]*)\".*" "\\1" pvn_h_version "${pvn_h_version}")
if(NOT pvn_h_version STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "include/pvn.h says version '${pvn_h_version}', the project ${PROJECT_VERSION}")
endif()

install(TARGETS pvn
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development)
# Loaded or linked by the library only: not for programs to link.
install(TARGETS pvn_alarmsvc pvn_config pvn_ddeml pvn_langapi pvn_localdb pvn_nodehost pvn_remotedb
  pvn_secsvc pvn_textres
  LIBRARY DESTINATION ${PVN_INSTALL_SERVICEDIR} COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/include/pvn.h ${PROJECT_SOURCE_DIR}/include/pvn.def
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)

# The documentation: the README and every page of docs/, taken when
# installing, so that a new page cannot be left out.
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime
  FILES_MATCHING PATTERN "*.md")

# CMake package. pvn::pvn is written out by hand: an exported target would
# drag the library's private services into the package as targets too.
set(PVN_INSTALL_LIBFILE ${CMAKE_INSTALL_LIBDIR}/libpvn.so.${PROJECT_VERSION_MAJOR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/pvnConfig.cmake.in
  ${PROJECT_BINARY_DIR}/pvnConfig.cmake INSTALL_DESTINATION ${PVN_INSTALL_CMAKEDIR}
  PATH_VARS PVN_INSTALL_LIBFILE CMAKE_INSTALL_INCLUDEDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/pvnConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/pvnConfig.cmake ${PROJECT_BINARY_DIR}/pvnConfigVersion.cmake
  DESTINATION ${PVN_INSTALL_CMAKEDIR} COMPONENT development)

# pkg-config. Installed under /usr (the Debian package, or DESTDIR with
# --prefix /usr), the file names /usr outright: pkg-config then knows
# /usr/include and the system's library directory for its own and prints
# neither (`--cflags` prints nothing). Under any other prefix its paths
# are relative to the file, so a tree installed with --prefix or DESTDIR,
# or moved, still describes itself. Which of the two is chosen when
# installing, when the prefix is known.
file(RELATIVE_PATH PVN_PC_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" PVN_PC_PREFIX "${PVN_PC_PREFIX}")
set(PVN_PC_PREFIX "\${pcfiledir}/${PVN_PC_PREFIX}")
file(RELATIVE_PATH PVN_PC_LIBDIR ${CMAKE_INSTALL_PREFIX} ${CMAKE_INSTALL_FULL_LIBDIR})
file(RELATIVE_PATH PVN_PC_INCLUDEDIR ${CMAKE_INSTALL_PREFIX} ${CMAKE_INSTALL_FULL_INCLUDEDIR})
configure_file(${PROJECT_SOURCE_DIR}/cmake/pvn.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/relative/pvn.pc @ONLY)
set(PVN_PC_PREFIX /usr)
configure_file(${PROJECT_SOURCE_DIR}/cmake/pvn.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/usr/pvn.pc @ONLY)
install(CODE "
  if(CMAKE_INSTALL_PREFIX MATCHES \"^/usr/?$\")
    set(pvn_pc ${PROJECT_BINARY_DIR}/pkgconfig/usr/pvn.pc)
  else()
    set(pvn_pc ${PROJECT_BINARY_DIR}/pkgconfig/relative/pvn.pc)
  endif()
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\" TYPE FILE
       FILES \${pvn_pc})" COMPONENT development)

# The Python binding's package (python/pvn), where Debian's python3 finds
# it for the prefix /usr, with a module that tells it where the library
# is from there: the copy installed with a library loads that library,
# and the tree may be moved. docs/python.md.
set(PVN_INSTALL_PYTHONDIR lib/python3/dist-packages CACHE PATH
  "where the Python package pvn is installed, under the prefix")
file(RELATIVE_PATH PVN_LIBRARY_FROM_PYTHON ${CMAKE_INSTALL_PREFIX}/${PVN_INSTALL_PYTHONDIR}/pvn
  ${CMAKE_INSTALL_FULL_LIBDIR}/libpvn.so.${PROJECT_VERSION_MAJOR})
configure_file(${PROJECT_SOURCE_DIR}/cmake/python_installed.py.in ${PROJECT_BINARY_DIR}/python/_installed.py
  @ONLY)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/pvn/ DESTINATION ${PVN_INSTALL_PYTHONDIR}/pvn COMPONENT python
  FILES_MATCHING PATTERN "*.py" PATTERN __pycache__ EXCLUDE)
install(FILES ${PROJECT_BINARY_DIR}/python/_installed.py DESTINATION ${PVN_INSTALL_PYTHONDIR}/pvn
  COMPONENT python)

include(${PROJECT_SOURCE_DIR}/cmake/package.cmake)
