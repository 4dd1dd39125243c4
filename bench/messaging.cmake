# The bus: one-way latency across processes on both backends, and queue throughput against memcpy.
gazerd_add_bench(messaging_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/messaging_bench.cc LIBS messaging)
