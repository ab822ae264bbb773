# The library over the remote transport and a real pvnd on loopback,
# against a raw exchange of the same bytes between two plain sockets; and
# a group over ten delayed servers against the delay; and 20 client
# processes against one server (aggregate items/s, server memory per
# connection).
add_executable(pvn_remote_bench ${CMAKE_CURRENT_LIST_DIR}/remote_bench.cpp)
target_link_libraries(pvn_remote_bench PRIVATE pvn pvn_loopback pvn_test_nodes pvn_nodehost pvn_pdb pvn_wire benchmark::benchmark
                      Threads::Threads)
target_compile_definitions(pvn_remote_bench PRIVATE
  PVN_REMOTE_TRANSPORT="$<TARGET_FILE:pvn_remotedb>"
  PVN_LOCAL_TRANSPORT="$<TARGET_FILE:pvn_localdb>"
  PVND="$<TARGET_FILE:pvnd>")
add_dependencies(pvn_remote_bench pvn_remotedb pvn_localdb pvnd)
