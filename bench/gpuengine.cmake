# The GPU engine on the default network: a replay of its recording against running the engine
# itself, and the engine against the float engine, each pair interleaved in the same run.
gazerd_add_bench(gpuengine_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/gpuengine_bench.cc LIBS runners snpe snpe_testutil dmnet common onnx_proto)
target_compile_definitions(gpuengine_bench PRIVATE GAZERD_DEFAULT_EXPORT_DIR="${CMAKE_BINARY_DIR}/snpe_exports")
gazerd_export_interposers(gpuengine_bench)
