# Tests and benchmarks. With BUILD_TESTING off, GoogleTest, Benchmark and the ONNX test data
# are not needed, and gazerd_add_test / gazerd_add_bench register nothing: each leaves only a
# placeholder target outside every build, so that a subsystem's add_dependencies() or
# target_compile_definitions() on its test still configures.

if(BUILD_TESTING)
  enable_testing()
  find_package(GTest REQUIRED)
  find_package(benchmark REQUIRED)
  include(GoogleTest)
  # The ONNX backend node tests (package libonnx-testdata): conformance data of the SDK stand-in.
  find_path(GAZERD_ONNX_NODE_TESTS NAMES test_relu/model.onnx
            PATHS /usr/include/onnx/backend/test/data/node /usr/share/onnx/backend/test/data/node
            NO_DEFAULT_PATH REQUIRED)
endif()

# gazerd_add_test(NAME SOURCES src... LIBS lib... [LABELS l...])
# One GoogleTest executable, its cases registered with CTest one by one, each with the labels
# given here and those of GAZERD_TEST_LABELS, which a folder sets for every test below it (the
# ThreadSanitizer run selects the label "tsan"; see below for "nosan" and "notsan"). Tests see GAZERD_BIN_DIR, GAZERD_SOURCE_DIR
# and the variables of GAZERD_TEST_ENV (which a folder may set, like the labels) in their
# environment, and the macro GAZERD_ONNX_NODE_TESTS (the node-test folder, with a trailing slash).
function(gazerd_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT BUILD_TESTING)
    add_executable(${name} EXCLUDE_FROM_ALL ${T_SOURCES})
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE GAZERD_ONNX_NODE_TESTS="${GAZERD_ONNX_NODE_TESTS}/")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  set(labels ${T_LABELS} ${GAZERD_TEST_LABELS})
  # "nosan" (no sanitizer at all) and "notsan" (not ThreadSanitizer) keep a test out of the
  # ThreadSanitizer run even where its folder asks for it.
  if("nosan" IN_LIST labels OR "notsan" IN_LIST labels)
    list(REMOVE_ITEM labels tsan)
  endif()
  if(labels)
    list(REMOVE_DUPLICATES labels)
    foreach(label ${labels})
      set_property(GLOBAL APPEND PROPERTY GAZERD_TESTS_LABELLED_${label} ${name})
    endforeach()
    set_property(GLOBAL APPEND PROPERTY GAZERD_TEST_LABELS ${labels})
  endif()
  set(env "GAZERD_BIN_DIR=${CMAKE_BINARY_DIR}/bin" "GAZERD_SOURCE_DIR=${CMAKE_SOURCE_DIR}" ${GAZERD_TEST_ENV})
  if(GAZERD_TSAN)
    # Any report fails the test; reports inside libraries built without the sanitizer are not ours.
    list(APPEND env "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${CMAKE_SOURCE_DIR}/cmake/tsan-suppressions.txt")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_LIST ${name}_TESTS)
  # The properties are set by a file CTest reads after the discovered cases: values that are
  # lists (several labels, several variables) do not pass whole through the discovery.
  set(props_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake)
  file(WRITE ${props_file}
       "if(DEFINED ${name}_TESTS)\n"
       "  set_tests_properties(\${${name}_TESTS} PROPERTIES TIMEOUT 300\n"
       "                       LABELS [==[${labels}]==] ENVIRONMENT [==[${env}]==])\n"
       "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${props_file})
endfunction()

# gazerd_add_bench(NAME SOURCES src... LIBS lib...)
function(gazerd_add_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT BUILD_TESTING)
    add_executable(${name} EXCLUDE_FROM_ALL ${B_SOURCES})
    return()
  endif()
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# Called once, after every subsystem: a target "tests-LABEL" per test label, which builds only
# the test executables of that label (with what they depend on), so that a run selecting one
# label (ctest -L LABEL) builds no more than it runs.
function(gazerd_add_test_targets)
  get_property(labels GLOBAL PROPERTY GAZERD_TEST_LABELS)
  if(labels)
    list(REMOVE_DUPLICATES labels)
  endif()
  foreach(label ${labels})
    get_property(tests GLOBAL PROPERTY GAZERD_TESTS_LABELLED_${label})
    add_custom_target(tests-${label})
    add_dependencies(tests-${label} ${tests})
  endforeach()
endfunction()
