# The daemon: frame preparation on one core, and frame-to-event latency through the real processes.
gazerd_add_bench(inferd_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/inferd_bench.cc
                 LIBS dmonitoring visionipc test_support)
target_compile_definitions(inferd_bench PRIVATE GAZERD_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                           GAZERD_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
add_dependencies(inferd_bench gazerd)
