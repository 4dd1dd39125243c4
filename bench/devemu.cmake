# An ordinary ioctl with the device emulation loaded, against the C library's own ioctl.
gazerd_add_bench(devemu_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/devemu_bench.cc LIBS ion dl)
target_include_directories(devemu_bench PRIVATE ${CMAKE_SOURCE_DIR})
