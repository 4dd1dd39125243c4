# The install rule: the daemon and its tools, the platform libraries they load, and the
# libraries of the bus, the vision IPC, the parameter store and logging with their headers and
# a CMake package, so that another project can say
#
#   find_package(gazerd REQUIRED)
#   target_link_libraries(app PRIVATE gazerd::messaging gazerd::visionipc gazerd::params gazerd::swaglog)
#
# Headers keep the include form the tree uses ("tessel/messaging/messaging.h") below
# <prefix>/include/gazerd; the generated ones (schema code, version) are installed beside them.
include(CMakePackageConfigHelpers)

set(GAZERD_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/gazerd)
set(GAZERD_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/gazerd)

# The libraries offered to other projects under gazerd::NAME. The export set holds them and
# every library of this project they link, found by following their link interfaces, so a
# library that one of them comes to link joins without an edit here.
set(GAZERD_PACKAGE_LIBRARIES messaging visionipc params swaglog)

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
gazerd_link_closure(GAZERD_EXPORTED_LIBRARIES ${GAZERD_PACKAGE_LIBRARIES})

foreach(lib ${GAZERD_EXPORTED_LIBRARIES})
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
install(TARGETS ${GAZERD_EXPORTED_LIBRARIES} EXPORT gazerdTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(EXPORT gazerdTargets NAMESPACE gazerd:: DESTINATION ${GAZERD_INSTALL_CMAKEDIR})

# The programs, and the platform library the daemon loads besides the exported ones.
install(TARGETS gazerd busdump camera_replay netrun RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS snpe LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})

foreach(dir common tessel)
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/${dir}/ DESTINATION ${GAZERD_INSTALL_INCLUDEDIR}/${dir}
          FILES_MATCHING PATTERN "*.h" PATTERN "*.capnp" PATTERN tests EXCLUDE PATTERN gen EXCLUDE)
endforeach()
install(DIRECTORY ${GAZERD_GEN_DIR}/ DESTINATION ${GAZERD_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/gazerdConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/cmake/gazerdConfig.cmake
                              INSTALL_DESTINATION ${GAZERD_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/cmake/gazerdConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/cmake/gazerdConfig.cmake ${CMAKE_BINARY_DIR}/cmake/gazerdConfigVersion.cmake
        DESTINATION ${GAZERD_INSTALL_CMAKEDIR})

# The proof: install into a temporary prefix, then build and run a small project of its own
# against the installed tree only. Sanitizer builds are left out (the installed static
# libraries would need the sanitizer runtime in the outside project too).
if(BUILD_TESTING)
  add_test(NAME install.OutsideProject
           COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DWORK_DIR=${CMAKE_BINARY_DIR}/install-test
                   -DPROJECT_DIR=${CMAKE_SOURCE_DIR}/cmake/tests/outside -DGENERATOR=${CMAKE_GENERATOR}
                   -P ${CMAKE_SOURCE_DIR}/cmake/tests/install_test.cmake)
  set_tests_properties(install.OutsideProject PROPERTIES LABELS "install;nosan" TIMEOUT 600)
endif()
