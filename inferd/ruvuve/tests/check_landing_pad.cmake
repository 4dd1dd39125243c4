# cmake -DREADELF=readelf -DOBJDUMP=objdump -DOBJECT=file.o -DFEATURE=IBT|BTI -DPAD=endbr64|bti -P check_landing_pad.cmake
# The object of the dlsym hook, built for indirect-branch tracking (IBT) or branch-target
# identification (BTI), says so in its property note, and then its `dlsym` must begin with the
# landing pad (PAD, the first word of the instruction as objdump prints it): a note without the
# pad lets an enforcing loader fault on the first call through the PLT.
execute_process(COMMAND ${READELF} -n ${OBJECT} OUTPUT_VARIABLE notes RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${READELF} -n ${OBJECT} failed: ${err}")
endif()
if(NOT notes MATCHES "feature:[^\n]*${FEATURE}")
  message(FATAL_ERROR "${OBJECT} does not declare ${FEATURE} in its property note:\n${notes}")
endif()
execute_process(COMMAND ${OBJDUMP} -d --disassemble=dlsym ${OBJECT} OUTPUT_VARIABLE listing RESULT_VARIABLE rc
                ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -d ${OBJECT} failed: ${err}")
endif()
# "0000000000000000 <dlsym>:" then "   0:\tBYTES \tMNEMONIC\tOPERANDS"
if(NOT listing MATCHES "<dlsym>:\n[ ]*0:\t[^\t]*\t([a-z0-9]+)")
  message(FATAL_ERROR "no dlsym in ${OBJECT}:\n${listing}")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PAD)
  message(FATAL_ERROR "${OBJECT} declares ${FEATURE}, but its dlsym begins with '${CMAKE_MATCH_1}', not '${PAD}'")
endif()
message(STATUS "${OBJECT}: ${FEATURE} declared and dlsym begins with ${PAD}")
