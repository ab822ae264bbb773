# GoogleTest for the Windows build: Debian's googletest package ships its
# sources (/usr/src/googletest), built here with the MinGW compiler. The
# tests run under Wine: ctest starts each test program through it.
set(PVN_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's sources (Debian package googletest)")
if(NOT EXISTS ${PVN_GTEST_SOURCE}/CMakeLists.txt)
  message(FATAL_ERROR "GoogleTest's sources are missing: apt-get install googletest")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
add_subdirectory(${PVN_GTEST_SOURCE} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
# (its CMakeLists.txt names the targets GTest::gtest and GTest::gtest_main)

find_program(PVN_WINE NAMES wine wine64)
if(PVN_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PVN_WINE})
endif()

# Each test suite of a program is one test of ctest, run in a process of
# its own under Wine (a Wine start per test case would cost more than the
# cases themselves; a process per suite keeps what a suite sets for the
# process, read once, from reaching another suite). The suites are read
# from the program's sources. The properties (ENVIRONMENT, TIMEOUT, ...)
# given to the discovery apply to each suite's run.
function(gtest_discover_tests target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "DISCOVERY_TIMEOUT" "PROPERTIES")
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(suites "")
  foreach(source IN LISTS sources)
    if(NOT source MATCHES "\\.(cpp|cc)$")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} OUTPUT_VARIABLE file)
    file(STRINGS ${file} lines REGEX "^ *TEST(_F|_P)? *\\( *[A-Za-z0-9_]+ *,")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^ *TEST(_F|_P)? *\\( *([A-Za-z0-9_]+) *,.*" "\\2" suite "${line}")
      list(APPEND suites ${suite})
    endforeach()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  endforeach()
  list(REMOVE_DUPLICATES suites)
  foreach(suite IN LISTS suites)
    add_test(NAME ${target}.${suite}
             COMMAND ${target} --gtest_brief=1 "--gtest_filter=${suite}.*:*/${suite}.*"
             WORKING_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
    if(arg_PROPERTIES)
      set_tests_properties(${target}.${suite} PROPERTIES ${arg_PROPERTIES})
    endif()
  endforeach()
endfunction()
