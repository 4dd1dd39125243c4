# Each engine of the SDK stand-in against ONNX Runtime's CPU library (bench/snpe_ort_setup
# installs it into build/ort; it is never linked: bench/snpe_ort.js runs it in node).
gazerd_add_bench(snpe_ort_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/snpe_ort_bench.cc LIBS snpe dmnet common onnx_proto)
target_compile_definitions(snpe_ort_bench PRIVATE GAZERD_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                                  GAZERD_BUILD_DIR="${CMAKE_BINARY_DIR}")
target_include_directories(snpe_ort_bench PRIVATE ${CMAKE_SOURCE_DIR}/platform/snpe)
