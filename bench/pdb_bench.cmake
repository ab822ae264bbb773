# The process database engine: group read and lookup against their plain
# baselines, and memory per block.
add_executable(pvn_pdb_bench ${CMAKE_CURRENT_LIST_DIR}/pdb_bench.cpp)
target_link_libraries(pvn_pdb_bench PRIVATE pvn_record_shell pvn_pdb benchmark::benchmark)
