# Script (cmake -P): the installed system, away from the trees it was built in.
#
#   MODE=prefix  `cmake --install` of BUILD_DIR into WORK_DIR/prefix
#   MODE=deb     the Debian package of BUILD_DIR (CPack), checked by apt for installability
#                and unpacked with dpkg -x into WORK_DIR/root (prefix WORK_DIR/root/usr); as
#                root, also installed with apt into an overlay of this machine (apt_install.sh)
#
# Then, in private namespaces (mount, network; a user namespace when not root) where the source
# tree SOURCE_DIR and the build tree BUILD_DIR are covered by empty folders and the installed
# tree is seen at another path than the one it was installed to, installed_system.sh runs the
# installed programs together and builds a project of its own against the installed package.
# PYTHON runs the Python checks, PYTHON_DIR is the package's folder below the prefix.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}")
  endif()
  message("${what}: ok")
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

if(MODE STREQUAL "prefix")
  run("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/prefix)
  set(prefix prefix)
  # Every program of build/bin (PROGRAMS, "NAME|NAME...") is a program a user runs, and is
  # installed; test helpers are built into build/tests.
  string(REPLACE "|" ";" built "${PROGRAMS}")
  foreach(program ${built})
    if(NOT EXISTS ${WORK_DIR}/prefix/bin/${program})
      message(FATAL_ERROR "build/bin/${program} is not installed: install it (install(TARGETS ...) in its folder), "
                          "or build it into build/tests if it is a test helper")
    endif()
  endforeach()
elseif(MODE STREQUAL "deb")
  run("build the Debian package" cpack --config ${BUILD_DIR}/CPackConfig.cmake -G DEB -B ${WORK_DIR}/package)
  file(GLOB debs ${WORK_DIR}/package/gazerd_*.deb)
  list(LENGTH debs n)
  if(NOT n EQUAL 1)
    message(FATAL_ERROR "expected one package gazerd_*.deb in ${WORK_DIR}/package, found: ${debs}")
  endif()
  run("read the package's fields" dpkg-deb --field ${debs} Package Version Architecture Depends)
  message("${run_output}")
  # apt resolves the declared dependencies against this machine without changing it.
  run("apt install --simulate" apt-get install --simulate --no-download -o Debug::NoLocking=1 ${debs})
  run("unpack the package" dpkg -x ${debs} ${WORK_DIR}/root)
  set(prefix root/usr)
else()
  message(FATAL_ERROR "MODE must be prefix or deb, not '${MODE}'")
endif()

# The scripts and the outside project travel with the installed tree: the source tree is out of
# reach where they run.
file(COPY ${CMAKE_CURRENT_LIST_DIR}/installed_system.sh ${CMAKE_CURRENT_LIST_DIR}/apt_install.sh
          ${CMAKE_CURRENT_LIST_DIR}/outside DESTINATION ${WORK_DIR}/stage)

set(enter unshare --mount --net --fork)
execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT uid STREQUAL "0")
  set(enter unshare --user --map-root-user --mount --net --fork)
endif()
execute_process(COMMAND ${enter} true RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
if(NOT rc EQUAL 0)
  message("install test skipped: no private namespaces here (${enter} failed)")
  return()
endif()

execute_process(COMMAND ${enter} sh ${WORK_DIR}/stage/installed_system.sh ${WORK_DIR} ${prefix} ${PYTHON_DIR}
                        ${SOURCE_DIR} ${BUILD_DIR} ${GENERATOR} ${PYTHON}
                RESULT_VARIABLE rc TIMEOUT 800)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the installed system failed (${rc}); its logs are in ${WORK_DIR}/run")
endif()

# As root, the package is also installed for real with apt, into a copy-on-write view of this
# machine that vanishes afterwards, and the system runs from /usr.
if(MODE STREQUAL "deb" AND uid STREQUAL "0")
  execute_process(COMMAND unshare --mount --net --fork sh ${WORK_DIR}/stage/apt_install.sh ${debs} ${WORK_DIR}
                          ${PYTHON_DIR} ${SOURCE_DIR} ${BUILD_DIR} ${GENERATOR} ${PYTHON}
                  RESULT_VARIABLE rc TIMEOUT 800)
  if(rc EQUAL 77)
    message("apt install left out: no overlay of the root file system here")
  elseif(NOT rc EQUAL 0)
    message(FATAL_ERROR "the system installed with apt failed (${rc})")
  endif()
endif()
