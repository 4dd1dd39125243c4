# The GPU frame preparation against the same work done by the CPU reference, in one run.
gazerd_add_bench(transforms_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/transforms_bench.cc LIBS commonmodel)
