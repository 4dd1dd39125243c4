# The SDK stand-in's engines on the default network, each against the same network built
# directly as an XNNPACK subgraph at the same thread count, measured in the same run.
gazerd_add_bench(snpe_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/snpe_bench.cc LIBS snpe dmnet common XNNPACK pthreadpool)
target_include_directories(snpe_bench PRIVATE ${CMAKE_SOURCE_DIR}/platform/snpe)
