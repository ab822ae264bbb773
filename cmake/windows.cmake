# What the Windows build needs beyond the compiler (included by the
# top-level CMakeLists.txt when cross-building with MinGW-w64).

# The header-only libraries come from the build machine's /usr/include,
# seen through a folder that holds only them: /usr/include itself holds
# the Linux C library's headers, which must not shadow MinGW's.
set(pvn_host_headers ${PROJECT_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${pvn_host_headers})
foreach(entry toml++ asio asio.hpp CLI)
  if(EXISTS /usr/include/${entry} AND NOT EXISTS ${pvn_host_headers}/${entry})
    file(CREATE_LINK /usr/include/${entry} ${pvn_host_headers}/${entry} SYMBOLIC)
  endif()
endforeach()
if(NOT EXISTS ${pvn_host_headers}/toml++/toml.h)
  message(FATAL_ERROR "tomlplusplus is missing: apt-get install libtomlplusplus-dev")
endif()
add_library(PkgConfig::TOMLPP INTERFACE IMPORTED)
set_target_properties(PkgConfig::TOMLPP PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${pvn_host_headers})
# CLI11, for the command-line tool.
if(NOT EXISTS ${pvn_host_headers}/CLI/CLI.hpp)
  message(FATAL_ERROR "CLI11 is missing: apt-get install libcli11-dev")
endif()
add_library(CLI11::CLI11 INTERFACE IMPORTED)
set_target_properties(CLI11::CLI11 PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${pvn_host_headers})

# The data lands in bin/share/pvn, beside the DLLs and the programs, and
# is found there from the DLLs' own folder, built or unpacked.
set(PVN_BUILD_DATADIR ${PROJECT_BINARY_DIR}/bin/share/pvn)
set(PVN_DATA_FROM_BUILD share/pvn)
set(PVN_DATA_FROM_SERVICES share/pvn)

# The C++ runtime of MinGW as DLLs beside ours, so that every DLL of pvn
# shares one (they pass C++ objects to each other).
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++-6.dll
  OUTPUT_VARIABLE pvn_libstdcxx OUTPUT_STRIP_TRAILING_WHITESPACE)
get_filename_component(pvn_gcc_dir ${pvn_libstdcxx} DIRECTORY)
file(GLOB pvn_libgcc ${pvn_gcc_dir}/libgcc_s_*.dll)
set(PVN_MINGW_RUNTIME ${pvn_libstdcxx} ${pvn_libgcc} /usr/${PVN_MINGW_TRIPLET}/lib/libwinpthread-1.dll)
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
foreach(dll IN LISTS PVN_MINGW_RUNTIME)
  if(NOT EXISTS ${dll})
    message(FATAL_ERROR "MinGW runtime ${dll} is missing")
  endif()
  file(COPY ${dll} DESTINATION ${PROJECT_BINARY_DIR}/bin)
endforeach()

# Windows 8 and later: WaitOnAddress, which the node client waits with.
add_compile_definitions(_WIN32_WINNT=0x0602 WINVER=0x0602 NOMINMAX WIN32_LEAN_AND_MEAN)
