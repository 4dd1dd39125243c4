# The GPU engine on the default network: a replay of its recording against running the engine
# itself, and the engine against the float engine, each pair interleaved in the same run.
gazerd_add_bench(gpuengine_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/gpuengine_bench.cc LIBS runners snpe dmnet common)
gazerd_export_interposers(gpuengine_bench)
