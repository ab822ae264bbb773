# pvn_def_names(DEF OUT): the exported names of a module-definition file
# (the NAME @ORDINAL lines after EXPORTS), in file order.
function(pvn_def_names def out)
  file(STRINGS ${def} lines)
  set(names "")
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    if(line MATCHES "^([A-Za-z_][A-Za-z0-9_]*)[ \t]+@[0-9]+")
      list(APPEND names "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(${out} "${names}" PARENT_SCOPE)
endfunction()
