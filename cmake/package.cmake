# The Debian package of the installed system (CPack's DEB generator), built by `scripts/package`
# (or `cmake --build build --target package`): build/gazerd_VERSION_ARCH.deb, installed with
# `apt install ./build/gazerd_*.deb`. Everything of the install rules goes in, below /usr: the
# programs in /usr/bin, the platform stand-ins in /usr/lib/gazerd (private: they never take the
# place of the system's OpenCL loader), the networks and kernel files in /usr/share/gazerd, the
# Python package in /usr/lib/python3/dist-packages, the headers and the CMake package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME gazerd)
set(CPACK_PACKAGE_VENDOR "the gazerd developers")
set(CPACK_PACKAGE_CONTACT "gazerd developers <gazerd@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "driver-monitoring model daemon, its bus, vision IPC and tools, with host stand-ins of the target platform")
set(CPACK_PACKAGE_DESCRIPTION
    "gazerd reads the driver camera over the vision IPC, runs a quantised network on each frame and\n"
    "publishes driverState events on the bus. The package holds the daemon, the camera stand-in, the\n"
    "bus dump, netrun, the viewer, the synthetic driver, the Python package tessel, the host\n"
    "stand-ins of the platform (ION, kgsl, the OpenCL driver, the network SDK), the default\n"
    "networks, and the headers and CMake package of the bus, vision IPC, parameter store and logging.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
# The programs and libraries go in stripped (5 MB instead of 32); the build tree keeps the
# debug info.
set(CPACK_STRIP_FILES ON)
# The shared libraries the programs link are found by dpkg-shlibdeps; the platform stand-ins are
# the package's own. What is opened at run time, or used from Python, is named here: PoCL (the
# OpenCL driver opens libpocl.so.2), the interpreter and NumPy (the Python package).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/lib)
# The native module is built for one version of the interpreter.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
math(EXPR next_minor "${Python3_VERSION_MINOR} + 1")
set(python "python3 (>= ${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}), python3 (<< ${Python3_VERSION_MAJOR}.${next_minor})")
# quantise reads and writes ONNX files through the onnx module.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libpocl2, ${python}, python3-numpy, python3-onnx")
# The headers and the CMake package are of use with the libraries they name.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "cmake, g++, libcapnp-dev, libzmq3-dev, ocl-icd-opencl-dev, opencl-headers")
# evaluate runs on a Dask cluster with --scheduler.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "python3-distributed")
include(CPack)
