# Builds the release preset, installs it, checks the install tree, and builds and runs an outside
# project against it through find_package(agent-guard).
#   cmake -DSOURCE_DIR=... -DWORK_DIR=... -P install_test.cmake
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed: ${ARGN}\n${out}")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
set(build ${WORK_DIR}/release)
set(prefix ${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} -S ${SOURCE_DIR} --preset release -B ${build})
run(${CMAKE_COMMAND} --build ${build} -j 2)
run(${CMAKE_COMMAND} --install ${build} --prefix ${prefix})

foreach(path bin/agent-guard bin/agent-guard-launch share/man/man1/agent-guard.1
             share/man/man1/agent-guard-launch.1 include/agent_guard/launch.hpp
             include/agent_guard/unique_fd.hpp lib/cmake/agent-guard/agent-guard-config.cmake)
  if(NOT EXISTS ${prefix}/${path})
    message(FATAL_ERROR "the install tree lacks ${path}")
  endif()
endforeach()
file(GLOB launch_library ${prefix}/lib/*agent-guard-launch*)
if(NOT launch_library)
  message(FATAL_ERROR "the install tree lacks the launch helper's library")
endif()

# Shipped stripped: no symbol table left.
execute_process(COMMAND readelf -S ${prefix}/bin/agent-guard OUTPUT_VARIABLE sections)
if(sections MATCHES "\\.symtab")
  message(FATAL_ERROR "bin/agent-guard is not stripped")
endif()

run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/install_consumer -B ${WORK_DIR}/consumer
    -DCMAKE_PREFIX_PATH=${prefix})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/consumer)
run(${WORK_DIR}/consumer/consumer)
message(STATUS "install tree and find_package consumer ok")
