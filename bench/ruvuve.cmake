# One replay of a recorded network against running the same kernels through OpenCL.
gazerd_add_bench(ruvuve_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/ruvuve_bench.cc LIBS ruvuve_testnet)
gazerd_export_interposers(ruvuve_bench)
