# Runs export_nets.py into OUT (fresh; ARGS: its options): OUT/done when it succeeded;
# OUT/unavailable with the reason when the framework cannot be imported (exit status 77), so the
# export tests skip, or, where prerequisites are required (GAZERD_REQUIRE_PREREQUISITES=1, as
# scripts/test sets), fail.
file(REMOVE_RECURSE ${OUT})
file(MAKE_DIRECTORY ${OUT})
execute_process(COMMAND /usr/bin/python3 ${SCRIPT} ${OUT} ${ARGS} RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_VARIABLE out)
message("${out}")
if(rc EQUAL 77 AND "$ENV{GAZERD_REQUIRE_PREREQUISITES}" STREQUAL "1")
  message(FATAL_ERROR "missing prerequisite (scripts/setup installs it; GAZERD_REQUIRE_PREREQUISITES=1): ${err}")
elseif(rc EQUAL 77)
  file(WRITE ${OUT}/unavailable "${err}")
  message("export tests will be skipped: ${err}")
elseif(NOT rc EQUAL 0)
  message(FATAL_ERROR "export_nets.py failed (${rc}): ${err}")
else()
  file(WRITE ${OUT}/done "")
endif()
