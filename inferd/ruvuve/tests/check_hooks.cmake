# cmake -DNM=nm -DWITH=prog|prog... -DWITHOUT=prog|prog... -P check_hooks.cmake
# Every program of WITH defines ioctl and dlsym and exports both (its dynamic symbol table has
# them as defined functions); no program of WITHOUT defines either, exported or not.
string(REPLACE "|" ";" with "${WITH}")
string(REPLACE "|" ";" without "${WITHOUT}")
set(failures "")

# The names among ioctl and dlsym that `nm ARGS FILE` lists as defined.
function(defined_hooks file args out)
  execute_process(COMMAND ${NM} ${args} --defined-only ${file} OUTPUT_VARIABLE listing RESULT_VARIABLE rc
                  ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} ${args} ${file} failed: ${err}")
  endif()
  set(found "")
  foreach(name ioctl dlsym)
    # "ADDRESS T NAME" (a dynamic symbol may carry @VERSION, ours never do)
    if(listing MATCHES "(^|\n)[0-9a-f]+ [TtWw] ${name}(\n|$)")
      list(APPEND found ${name})
    endif()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

foreach(file ${with})
  defined_hooks(${file} "-D" exported)
  if(NOT exported STREQUAL "ioctl;dlsym")
    string(APPEND failures "${file}: exports [${exported}] of ioctl and dlsym\n")
  endif()
endforeach()
foreach(file ${without})
  defined_hooks(${file} "-D" exported)
  defined_hooks(${file} "" defined)
  if(exported OR defined)
    string(APPEND failures "${file}: defines [${defined}] and exports [${exported}], where it should carry no hook\n")
  endif()
endforeach()

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
list(LENGTH with n_with)
list(LENGTH without n_without)
message(STATUS "${n_with} programs carry both hooks, ${n_without} carry none")
