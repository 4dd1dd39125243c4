# The version header "common/version.h": the project version, with the commit when built
# from git. It is written at configure time and brought up to date at every build, so that a
# commit made after configuring is named in the logs; it is rewritten only when its text
# changes, so an unchanged commit rebuilds nothing.
find_package(Git QUIET)
set(GAZERD_VERSION_HEADER ${GAZERD_GEN_DIR}/common/version.h)
set(version_args
    -DGAZERD_PROJECT_VERSION=${PROJECT_VERSION}
    -DGAZERD_SOURCE_ROOT=${CMAKE_SOURCE_DIR}
    -DGIT_EXECUTABLE=${GIT_EXECUTABLE}
    -DGAZERD_VERSION_IN=${CMAKE_SOURCE_DIR}/common/version.h.in
    -DGAZERD_VERSION_OUT=${GAZERD_VERSION_HEADER})
execute_process(COMMAND ${CMAKE_COMMAND} ${version_args} -P ${CMAKE_CURRENT_LIST_DIR}/version_header.cmake
                RESULT_VARIABLE version_rc)
if(NOT version_rc EQUAL 0)
  message(FATAL_ERROR "Could not write ${GAZERD_VERSION_HEADER}")
endif()
add_custom_target(gazerd_version ALL
  COMMAND ${CMAKE_COMMAND} ${version_args} -P ${CMAKE_CURRENT_LIST_DIR}/version_header.cmake
  BYPRODUCTS ${GAZERD_VERSION_HEADER}
  COMMENT "Checking the version header against the current commit"
  VERBATIM)
