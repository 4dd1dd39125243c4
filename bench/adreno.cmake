# A kernel launch through the GPU stand-in's driver and device, against the same launch on PoCL.
gazerd_add_bench(adreno_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/adreno_bench.cc LIBS adreno_opencl dl)
target_include_directories(adreno_bench PRIVATE ${CMAKE_SOURCE_DIR})
