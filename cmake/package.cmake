# A Debian package by `cpack -G DEB` in the build folder: everything
# installed, under /usr (libraries in /usr/lib/<triplet>, the Python
# package in /usr/lib/python3/dist-packages), with the shared-library
# dependencies that dpkg-shlibdeps finds. The programs and libraries in it
# are stripped; their debug information goes to a package of its own,
# pvn-dbgsym (a .ddeb), found by build id.
set(CPACK_PACKAGE_NAME pvn)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "SCADA client access library, its tool and the demo node")
set(CPACK_PACKAGE_CONTACT "pvn maintainers <pvn@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
# The Python package needs python3; the library, the tools and the server
# do not, so a machine without Python may leave it out.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS python3)
set(CPACK_DEB_COMPONENT_INSTALL OFF)
# The system user `pvn` of pvnd@.service is made when the package is
# configured; systemd reads its units again after an install or removal.
# The Python files are compiled when the package is configured, and the
# compiled files removed before it is removed, as Debian's Python
# packages do.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_LIST_DIR}/debian/postinst ${CMAKE_CURRENT_LIST_DIR}/debian/prerm
  ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
