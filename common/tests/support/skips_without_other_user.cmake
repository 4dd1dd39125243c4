# Script (cmake -P): runs GoogleTest cases as root of a user namespace in which only root is
# mapped, where no process can become another user. CASES: "BINARY=FILTER|BINARY=FILTER...".
# Those cases must end quickly as skipped, saying why, rather than wait for a peer that never
# starts.
execute_process(COMMAND unshare --user --map-root-user true RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
if(NOT rc EQUAL 0)
  message("SKIPPED: this machine makes no user namespaces (unshare --user failed)")
  return()
endif()
string(REPLACE "|" ";" cases "${CASES}")
foreach(case ${cases})
  string(REGEX MATCH "^(.*)=([^=]*)$" _ "${case}")
  set(binary ${CMAKE_MATCH_1})
  set(filter ${CMAKE_MATCH_2})
  execute_process(COMMAND unshare --user --map-root-user ${binary} --gtest_filter=${filter}
                  TIMEOUT 60 RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${binary} ended with ${rc}:\n${out}")
  endif()
  string(REGEX MATCHALL "\\[  SKIPPED \\] [^ ]+ \\(" skipped "${out}")
  string(REGEX MATCHALL "\\[ RUN      \\]" ran "${out}")
  list(LENGTH skipped n_skipped)
  list(LENGTH ran n_ran)
  if(n_ran EQUAL 0 OR NOT n_skipped EQUAL n_ran OR NOT out MATCHES "cannot become uid 65534")
    message(FATAL_ERROR "${filter}: expected every one of ${n_ran} cases skipped, saying why; ${n_skipped} were:\n${out}")
  endif()
  message("${filter}: skipped, saying why")
endforeach()
