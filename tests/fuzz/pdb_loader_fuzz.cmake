# libFuzzer target for the database file loader (clang, -DPVN_FUZZ=ON).
# Run: bin/pdb_loader_fuzz -max_total_time=60 -max_len=131072 tests/fuzz/pdb_corpus
set(pdb_dir ${PROJECT_SOURCE_DIR}/services/pdb)
add_executable(pdb_loader_fuzz ${CMAKE_CURRENT_LIST_DIR}/pdb_loader_fuzz.cpp
  ${pdb_dir}/database.cpp ${pdb_dir}/dictionary.cpp ${pdb_dir}/file_io.cpp
  ${pdb_dir}/loader.cpp ${pdb_dir}/values.cpp ${PROJECT_SOURCE_DIR}/common/name_fold.cpp)
target_compile_options(pdb_loader_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_options(pdb_loader_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_libraries(pdb_loader_fuzz PRIVATE pvn_platform_services PkgConfig::TOMLPP)
