# The installed layout, included before the subsystems so that their install rules can use it:
#
#   <prefix>/bin/                         the programs a user runs (gazerd, camera_replay, ...)
#   <prefix>/lib/gazerd/                  the platform stand-ins (libdevemu, libion, libkgsl and its
#                                         kgsl-gpu, the OpenCL driver libOpenCL.so.1, libsnpe, ...)
#                                         and the static libraries of the CMake package: private,
#                                         so that none takes the place of a system library (OpenCL's)
#   <prefix>/lib/cmake/gazerd/            the CMake package (gazerdConfig.cmake, exported targets)
#   <prefix>/include/gazerd/              the headers, in the tree's include form
#   <prefix>/share/gazerd/models/         the default networks
#   <prefix>/share/gazerd/transforms/     the kernel files of the GPU frame preparation
#   <prefix>/lib/python3/dist-packages/   the Python packages `tessel` and `gazerd`
#
# Every installed program and library finds the platform libraries through an RPATH relative to
# itself ($ORIGIN), so that the prefix can be moved as a whole. A program finds its data folder
# relative to itself as well (util::find_data_file): <its folder>/../share/gazerd.
#
# A folder that builds a program a user runs installs it with one line beside the target:
#
#   install(TARGETS NAME RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
#
# (CMAKE_INSTALL_RPATH, set here, points every such program at the platform libraries); a
# script: install(PROGRAMS FILE DESTINATION ${CMAKE_INSTALL_BINDIR}); a native module of a Python
# package: gazerd_install_python_module(TARGET PACKAGE), which sets its RPATH. Test helpers are
# not installed and are built into build/tests, never build/bin: the install test checks that
# every program target in build/bin is installed, and cmake/tests/installed_system.sh runs them.
include(GNUInstallDirs)

set(GAZERD_INSTALL_PLATFORMDIR ${CMAKE_INSTALL_LIBDIR}/gazerd)
set(GAZERD_INSTALL_DATADIR ${CMAKE_INSTALL_DATADIR}/gazerd)
set(GAZERD_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/gazerd)
set(GAZERD_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/gazerd)

# gazerd_install_rpath(OUT DESTINATION): the RPATH of a file installed into DESTINATION (a folder
# relative to the prefix) that finds the platform libraries.
function(gazerd_install_rpath out destination)
  file(RELATIVE_PATH rel /${destination} /${GAZERD_INSTALL_PLATFORMDIR})
  if(rel STREQUAL "")
    set(${out} "$ORIGIN" PARENT_SCOPE)
  else()
    set(${out} "$ORIGIN/${rel}" PARENT_SCOPE)
  endif()
endfunction()

# gazerd_install_python_module(TARGET PACKAGE): installs the native module TARGET into the
# installed Python package PACKAGE (below GAZERD_PYTHON_INSTALL_DIR), finding the platform
# libraries from there.
function(gazerd_install_python_module target package)
  install(TARGETS ${target} LIBRARY DESTINATION ${GAZERD_PYTHON_INSTALL_DIR}/${package})
  gazerd_install_rpath(rpath ${GAZERD_PYTHON_INSTALL_DIR}/${package})
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "${rpath}")
endfunction()

# Programs in bin/ (every target made from here on starts with it).
gazerd_install_rpath(CMAKE_INSTALL_RPATH ${CMAKE_INSTALL_BINDIR})
# The data folder as seen from bin/, for util::find_data_file.
file(RELATIVE_PATH GAZERD_DATA_FROM_BIN /${CMAKE_INSTALL_BINDIR} /${GAZERD_INSTALL_DATADIR})

# Called once, after every subsystem: the libraries with their headers and CMake package, the
# platform libraries, the default networks, and the install tests.
#
# The CMake package lets another project say
#
#   find_package(gazerd REQUIRED)
#   target_link_libraries(app PRIVATE gazerd::messaging gazerd::visionipc gazerd::params gazerd::swaglog)
#
# Headers keep the include form the tree uses ("tessel/messaging/messaging.h") below
# <prefix>/include/gazerd; the generated ones (schema code, version) are installed beside them.
function(gazerd_install_package)
  include(CMakePackageConfigHelpers)

  # The libraries offered to other projects under gazerd::NAME. The export set holds them and
  # every library of this project they link, found by following their link interfaces, so a
  # library that one of them comes to link joins without an edit here.
  set(package_libraries messaging visionipc params swaglog)
  gazerd_link_closure(exported ${package_libraries})

  foreach(lib ${exported})
    add_library(gazerd::${lib} ALIAS ${lib})
    # Folders of the source and build trees are for this build only; an installed user finds
    # the headers below the prefix.
    get_target_property(dirs ${lib} INTERFACE_INCLUDE_DIRECTORIES)
    if(NOT dirs)
      set(dirs)
    endif()
    set(wrapped)
    foreach(dir ${dirs})
      foreach(root ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
        string(FIND "${dir}/" "${root}/" at)
        if(at EQUAL 0)
          set(dir "$<BUILD_INTERFACE:${dir}>")
          break()
        endif()
      endforeach()
      list(APPEND wrapped "${dir}")
    endforeach()
    list(APPEND wrapped "$<INSTALL_INTERFACE:${GAZERD_INSTALL_INCLUDEDIR}>")
    set_target_properties(${lib} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${wrapped}")
  endforeach()
  install(TARGETS ${exported} EXPORT gazerdTargets
          ARCHIVE DESTINATION ${GAZERD_INSTALL_PLATFORMDIR}
          LIBRARY DESTINATION ${GAZERD_INSTALL_PLATFORMDIR})
  install(EXPORT gazerdTargets NAMESPACE gazerd:: DESTINATION ${GAZERD_INSTALL_CMAKEDIR})

  # Every platform stand-in the installed programs load: the shared libraries of platform/ and
  # what they link. They find each other beside themselves.
  set(platform)
  gazerd_targets_below(targets ${CMAKE_SOURCE_DIR}/platform)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "SHARED_LIBRARY" OR type STREQUAL "MODULE_LIBRARY")
      list(APPEND platform ${t})
    endif()
  endforeach()
  set_target_properties(${platform} PROPERTIES INSTALL_RPATH "$ORIGIN")
  list(REMOVE_ITEM platform ${exported})
  install(TARGETS ${platform} LIBRARY DESTINATION ${GAZERD_INSTALL_PLATFORMDIR})

  foreach(dir common tessel)
    install(DIRECTORY ${CMAKE_SOURCE_DIR}/${dir}/ DESTINATION ${GAZERD_INSTALL_INCLUDEDIR}/${dir}
            FILES_MATCHING PATTERN "*.h" PATTERN "*.capnp" PATTERN tests EXCLUDE PATTERN gen EXCLUDE)
  endforeach()
  install(DIRECTORY ${GAZERD_GEN_DIR}/ DESTINATION ${GAZERD_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")

  # The default networks: the trained ones of the source tree's models/.
  install(FILES ${CMAKE_SOURCE_DIR}/models/dmonitoring_model_q.dlc ${CMAKE_SOURCE_DIR}/models/dmonitoring_model.dlc
                ${CMAKE_SOURCE_DIR}/models/dmonitoring_model.json
          DESTINATION ${GAZERD_INSTALL_DATADIR}/models)

  configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/gazerdConfig.cmake.in
                                ${CMAKE_BINARY_DIR}/cmake/gazerdConfig.cmake
                                INSTALL_DESTINATION ${GAZERD_INSTALL_CMAKEDIR})
  write_basic_package_version_file(${CMAKE_BINARY_DIR}/cmake/gazerdConfigVersion.cmake
                                   VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
  install(FILES ${CMAKE_BINARY_DIR}/cmake/gazerdConfig.cmake ${CMAKE_BINARY_DIR}/cmake/gazerdConfigVersion.cmake
          DESTINATION ${GAZERD_INSTALL_CMAKEDIR})

  # The proof, once for the prefix and once for the Debian package: install, hide the source and
  # build trees, then run the installed system and build a small project of its own against the
  # installed tree only (cmake/tests/install_test.cmake). Sanitizer builds are left out: the
  # installed static libraries would need the sanitizer runtime in the outside project too, and
  # the installed programs would carry it.
  if(BUILD_TESTING)
    # The programs built into build/bin, which must all be installed.
    gazerd_targets_below(targets ${CMAKE_SOURCE_DIR})
    set(programs)
    foreach(t ${targets})
      get_target_property(type ${t} TYPE)
      get_target_property(dir ${t} RUNTIME_OUTPUT_DIRECTORY)
      get_target_property(excluded ${t} EXCLUDE_FROM_ALL)
      if(type STREQUAL "EXECUTABLE" AND dir STREQUAL "${CMAKE_BINARY_DIR}/bin" AND NOT excluded)
        list(APPEND programs "$<TARGET_FILE_NAME:${t}>")
      endif()
    endforeach()
    string(JOIN "|" programs ${programs})
    set(args "-DPROGRAMS=${programs}" -DBUILD_DIR=${CMAKE_BINARY_DIR} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DGENERATOR=${CMAKE_GENERATOR}
             -DPYTHON=${Python3_EXECUTABLE}
             -DPYTHON_DIR=${GAZERD_PYTHON_INSTALL_DIR})
    add_test(NAME install.OutsideProject
             COMMAND ${CMAKE_COMMAND} ${args} -DWORK_DIR=${CMAKE_BINARY_DIR}/install-test -DMODE=prefix
                     -P ${CMAKE_SOURCE_DIR}/cmake/tests/install_test.cmake)
    add_test(NAME install.DebianPackage
             COMMAND ${CMAKE_COMMAND} ${args} -DWORK_DIR=${CMAKE_BINARY_DIR}/package-test -DMODE=deb
                     -P ${CMAKE_SOURCE_DIR}/cmake/tests/install_test.cmake)
    set_tests_properties(install.OutsideProject install.DebianPackage PROPERTIES LABELS "install;nosan" TIMEOUT 900
                         SKIP_REGULAR_EXPRESSION "install test skipped: ")
  endif()
endfunction()

# gazerd_targets_below(OUT DIR): the targets made in the folder DIR and every folder below it.
function(gazerd_targets_below out dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    gazerd_targets_below(more ${sub})
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# gazerd_link_closure(OUT target...): the targets given and the non-imported targets they
# link, directly or through others.
function(gazerd_link_closure out)
  set(todo ${ARGN})
  set(seen)
  while(todo)
    list(POP_FRONT todo t)
    get_target_property(aliased ${t} ALIASED_TARGET)
    if(aliased)
      set(t ${aliased})
    endif()
    get_target_property(imported ${t} IMPORTED)
    if(t IN_LIST seen OR imported)
      continue()
    endif()
    list(APPEND seen ${t})
    get_target_property(libs ${t} INTERFACE_LINK_LIBRARIES)
    foreach(lib ${libs})
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" lib "${lib}")
      if(TARGET ${lib})
        list(APPEND todo ${lib})
      endif()
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()
