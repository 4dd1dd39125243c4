# Writes the kernel source file IN as the C++ string zdl::internal::gpu::kKernelSource in OUT.
file(READ ${IN} source)
file(WRITE ${OUT} "// Generated from kernels.cl.\n#include \"lower/gpu/device.h\"\n"
     "const char* const zdl::internal::gpu::kKernelSource = R\"CLSOURCE(${source})CLSOURCE\";\n")
