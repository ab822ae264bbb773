# Where an installed pvn puts its files, and the run paths that tie them
# together without any absolute path:
#   <bindir>/pvn                      the tool; finds libpvn.so through <libdir>
#   <libdir>/libpvn.so.1              the library; finds its services in <libdir>/pvn
#   <libdir>/pvn/libpvn_*.so          services and transports, for the library only
#   <datadir>/pvn/                    demo.pdb, nls/, pvn.toml (example)
# The configuration service finds <datadir>/pvn from its own file, by the
# relative path PVN_DATA_FROM_SERVICES; in the build tree everything sits
# in lib/ and the data is copied to share/pvn beside it.
#
# <libdir> is Debian's multiarch directory (lib/x86_64-linux-gnu) on Debian
# and its derivatives, under every prefix. The Debian package installs
# under /usr, where that directory is the rule; but a build's install
# rules and run paths are fixed when it is configured, before `cmake
# --install --prefix` or cpack name the prefix, and GNUInstallDirs gives
# it for a build configured for /usr only. One layout for every prefix
# lets one build make the package and any other install alike.
# -DCMAKE_INSTALL_LIBDIR=lib (or any other) overrides it.
if(CMAKE_LIBRARY_ARCHITECTURE AND EXISTS /etc/debian_version AND NOT CMAKE_CROSSCOMPILING)
  # A build folder configured before this rule holds GNUInstallDirs'
  # default for its prefix in the cache; that gives way to the rule.
  if(DEFINED CACHE{_GNUInstallDirs_LAST_CMAKE_INSTALL_PREFIX} AND NOT DEFINED CACHE{PVN_LIBDIR_RULE}
     AND "$CACHE{CMAKE_INSTALL_LIBDIR}" STREQUAL "lib")
    unset(CMAKE_INSTALL_LIBDIR CACHE)
  endif()
  set(PVN_LIBDIR_RULE multiarch CACHE INTERNAL "the library directory is multiarch unless set")
  if(NOT DEFINED CACHE{CMAKE_INSTALL_LIBDIR})
    set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE})
  endif()
endif()
include(GNUInstallDirs)

set(PVN_INSTALL_SERVICEDIR ${CMAKE_INSTALL_LIBDIR}/pvn)
set(PVN_INSTALL_DATADIR ${CMAKE_INSTALL_DATADIR}/pvn)
set(PVN_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/pvn)
set(PVN_BUILD_DATADIR ${PROJECT_BINARY_DIR}/share/pvn)

file(RELATIVE_PATH PVN_DATA_FROM_SERVICES
  ${CMAKE_INSTALL_FULL_LIBDIR}/pvn ${CMAKE_INSTALL_FULL_DATADIR}/pvn)
file(RELATIVE_PATH PVN_DATA_FROM_BUILD ${PROJECT_BINARY_DIR}/lib ${PVN_BUILD_DATADIR})
file(RELATIVE_PATH pvn_lib_from_bin ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})

# The services find each other next to themselves; the library finds them
# in its private folder; the programs find the library.
set(CMAKE_INSTALL_RPATH "$ORIGIN")
set(PVN_INSTALL_RPATH_LIBRARY "$ORIGIN/pvn")
set(PVN_INSTALL_RPATH_PROGRAM "$ORIGIN/${pvn_lib_from_bin}")
