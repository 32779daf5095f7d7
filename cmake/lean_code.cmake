# The lean sentinel's code: a child that has none of the guard's writable memory runs it, so it may
# not call out of its own code, touch the thread pointer or refer to writable memory. It is kept
# that way twice. Its file (src/system/sentinel_body.cpp) is compiled with options that take back
# what a build may add to every function (a stack protector, variables initialised by a call to
# memset, sanitizers, coverage and profiling counters, outlined or split code, no optimisation),
# as many as the compiler accepts. And after linking, every binary that holds that code has its
# section disassembled and checked (scripts/check_lean_code.py), so that whatever the compiler and
# the build's own options made of it, a binary that breaks the rules is never built. Where there
# is nothing to disassemble with, the sentinel is a plain fork, which needs no such rules.

include(CheckCXXCompilerFlag)

# Optimised whatever the build type: unoptimised, clang lowers an array's initialiser to a call to
# memset.
set(agent_guard_lean_options "")
foreach(option
    -O2
    -ftrivial-auto-var-init=uninitialized
    -fno-stack-protector
    -fno-sanitize=all
    -fno-sanitize-coverage=trace-pc-guard,trace-pc,trace-cmp,inline-8bit-counters,inline-bool-flag,pc-table
    -fno-sanitize-coverage=trace-pc,trace-cmp  # gcc's
    -fno-profile-arcs
    -fno-test-coverage
    -fno-profile-generate
    -fno-profile-instr-generate
    -fno-coverage-mapping
    -fno-instrument-functions
    -fno-xray-instrument  # its sleds are no-ops until patched at run time, unseen by the check
    -fno-split-stack
    -fno-memory-profile
    -fno-jump-tables
    -fno-reorder-blocks-and-partition
    -fno-tree-loop-distribute-patterns
    -mno-outline
    -fno-lto)
  string(MAKE_C_IDENTIFIER "agent_guard_lean_accepts${option}" accepted)
  check_cxx_compiler_flag(${option} ${accepted})
  if(${accepted})
    list(APPEND agent_guard_lean_options ${option})
  endif()
endforeach()

# Only where the lean clone is built at all: Linux on x86_64 and arm64.
set(agent_guard_lean_check OFF)
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|aarch64|arm64)$")
  find_package(Python3 COMPONENTS Interpreter)
  # LLVM's disassembler reads every target it was built for; binutils' reads this machine's.
  set(versions "")
  foreach(version RANGE 21 11 -1)
    list(APPEND versions llvm-objdump-${version})
  endforeach()
  string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" target_processor)
  string(TOLOWER "${CMAKE_HOST_SYSTEM_PROCESSOR}" host_processor)
  if(target_processor STREQUAL host_processor)
    find_program(AGENT_GUARD_OBJDUMP NAMES objdump llvm-objdump ${versions}
      DOC "The disassembler that checks the lean sentinel's code after linking")
  else()
    find_program(AGENT_GUARD_OBJDUMP NAMES llvm-objdump ${versions}
      DOC "The disassembler that checks the lean sentinel's code after linking")
  endif()
  if(AGENT_GUARD_OBJDUMP AND Python3_Interpreter_FOUND)
    set(agent_guard_lean_check ON)
  else()
    message(STATUS "agent-guard: no disassembler (objdump, llvm-objdump) or no Python 3 to check "
                   "the lean sentinel's code after linking with: the sentinel starts as a plain fork")
    add_compile_definitions(AGENT_GUARD_PLAIN_SENTINEL=1)
  endif()
endif()

# Compiles `source` (sentinel_body.cpp, in the calling directory's targets) with the options that
# take back what a build adds.
function(agent_guard_lean_source source)
  set_source_files_properties(${source} PROPERTIES COMPILE_OPTIONS "${agent_guard_lean_options}")
endfunction()

# The command that checks the lean code of `binary` (a path or a generator expression).
function(agent_guard_lean_check_command out binary)
  set(${out} ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/check_lean_code.py
      --objdump ${AGENT_GUARD_OBJDUMP} ${binary} PARENT_SCOPE)
endfunction()

# Checks the lean code of each of `targets` once it is linked; the build fails where it breaks
# the rules.
function(agent_guard_check_lean_code)
  if(NOT agent_guard_lean_check)
    return()
  endif()
  foreach(target ${ARGN})
    agent_guard_lean_check_command(command $<TARGET_FILE:${target}>)
    add_custom_command(TARGET ${target} POST_BUILD COMMAND ${command} VERBATIM)
  endforeach()
endfunction()
