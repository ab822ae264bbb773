# The whole library over the embedded local transport against plain
# baselines: group read and group lookup of 10,000 items.
add_executable(pvn_embedded_bench ${CMAKE_CURRENT_LIST_DIR}/embedded_bench.cpp)
target_link_libraries(pvn_embedded_bench PRIVATE pvn pvn_test_nodes pvn_nodehost pvn_pdb benchmark::benchmark)
target_compile_definitions(pvn_embedded_bench PRIVATE
  PVN_LOCAL_TRANSPORT="$<TARGET_FILE:pvn_localdb>")
add_dependencies(pvn_embedded_bench pvn_localdb)
