# Script (cmake -P): writes GAZERD_VERSION_OUT from GAZERD_VERSION_IN with GAZERD_VERSION set
# to GAZERD_PROJECT_VERSION, followed by "-<commit>" when GAZERD_SOURCE_ROOT is a git checkout.
# The file is left untouched when its text would not change.
set(GAZERD_VERSION "${GAZERD_PROJECT_VERSION}")
if(GIT_EXECUTABLE AND EXISTS "${GAZERD_SOURCE_ROOT}/.git")
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=12 HEAD
                  WORKING_DIRECTORY ${GAZERD_SOURCE_ROOT}
                  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET RESULT_VARIABLE git_rc)
  if(git_rc EQUAL 0 AND commit)
    set(GAZERD_VERSION "${GAZERD_PROJECT_VERSION}-${commit}")
  endif()
endif()
configure_file(${GAZERD_VERSION_IN} ${GAZERD_VERSION_OUT} @ONLY)
