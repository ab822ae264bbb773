# Advise data to 1,000 DDE items through the library and the message pump,
# against the same frames over a plain Unix socket pair.
add_executable(pvn_dde_bench ${CMAKE_CURRENT_LIST_DIR}/dde_bench.cpp)
target_link_libraries(pvn_dde_bench PRIVATE pvn pvn_ddeml benchmark::benchmark Threads::Threads)
