# Vision IPC frame hand-off between two processes, against copying the frame.
gazerd_add_bench(visionipc_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/visionipc_bench.cc LIBS visionipc)
