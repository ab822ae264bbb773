# Turns the module-definition export table into a GNU ld version script
# that exports exactly its names.
include(${CMAKE_CURRENT_LIST_DIR}/def_names.cmake)
pvn_def_names(${DEF} names)
set(text "{\n  global:\n")
foreach(n IN LISTS names)
  string(APPEND text "    ${n};\n")
endforeach()
string(APPEND text "  local: *;\n};\n")
file(WRITE ${OUT} "${text}")
