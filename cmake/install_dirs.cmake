# Where an installed pvn puts its files, and the run paths that tie them
# together without any absolute path:
#   <bindir>/pvn                      the tool; finds libpvn.so through <libdir>
#   <libdir>/libpvn.so.1              the library; finds its services in <libdir>/pvn
#   <libdir>/pvn/libpvn_*.so          services and transports, for the library only
#   <datadir>/pvn/                    demo.pdb, nls/, pvn.toml (example)
# The configuration service finds <datadir>/pvn from its own file, by the
# relative path PVN_DATA_FROM_SERVICES; in the build tree everything sits
# in lib/ and the data is copied to share/pvn beside it.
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
