# Cross-compiling with Zig's bundled clang, C library headers and linker stubs:
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/zig-toolchain.cmake -DZIG_TARGET=aarch64-macos.11.0 ...
# ZIG_TARGET is a Zig target triple: aarch64-macos.11.0, x86_64-macos.11.0, aarch64-linux-musl,
# x86_64-linux-musl. A macOS one names the oldest macOS the binaries run on (the minos of their
# LC_BUILD_VERSION): without it Zig 0.11 writes its own default, 11.7, which macOS 11.0 to 11.6
# would refuse although the wheels' tags (macosx_11_0) promise them; 11.0 is also the oldest
# macOS whose headers Zig 0.11 carries.
# The compiler is found at $AGENT_GUARD_ZIG, or where scripts/install-deps.sh puts it.
if(NOT ZIG_TARGET)
  message(FATAL_ERROR "Set ZIG_TARGET (for example aarch64-macos.11.0)")
endif()
set(ZIG_EXECUTABLE "$ENV{AGENT_GUARD_ZIG}")
if(NOT ZIG_EXECUTABLE)
  if(DEFINED ENV{XDG_CACHE_HOME})
    set(cache_home "$ENV{XDG_CACHE_HOME}")
  else()
    set(cache_home "$ENV{HOME}/.cache")
  endif()
  set(ZIG_EXECUTABLE "${cache_home}/agent-guard/zig-0.11.0/zig")
endif()
if(NOT EXISTS "${ZIG_EXECUTABLE}")
  message(FATAL_ERROR "No Zig at ${ZIG_EXECUTABLE}: run scripts/install-deps.sh")
endif()
# Try-compiles see only the cache, so the target travels there.
set(ZIG_TARGET "${ZIG_TARGET}" CACHE STRING "Zig target triple")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZIG_TARGET AGENT_GUARD_ZIG)

if(ZIG_TARGET MATCHES "macos")
  set(CMAKE_SYSTEM_NAME Darwin)
  # CMake asks for one when a project enables C for Darwin (GoogleTest's, built with the tests);
  # nothing here is installed with its install names changed, so LLVM's, where there is one, or
  # none at all does.
  find_program(CMAKE_INSTALL_NAME_TOOL NAMES install_name_tool llvm-install-name-tool
               llvm-install-name-tool-16 llvm-install-name-tool-14)
  if(NOT CMAKE_INSTALL_NAME_TOOL)
    set(CMAKE_INSTALL_NAME_TOOL true CACHE FILEPATH "")
  endif()
else()
  set(CMAKE_SYSTEM_NAME Linux)
endif()
string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR "${ZIG_TARGET}")

# CMake wants one program per tool: a small wrapper for each Zig subcommand.
set(wrappers "${CMAKE_BINARY_DIR}/zig-wrappers")
file(MAKE_DIRECTORY "${wrappers}")
foreach(tool cc c++ ar ranlib)
  set(flags "")
  if(tool STREQUAL "cc" OR tool STREQUAL "c++")
    set(flags "-target ${ZIG_TARGET}")
  endif()
  file(WRITE "${wrappers}/zig-${tool}" "#!/bin/sh\nexec \"${ZIG_EXECUTABLE}\" ${tool} ${flags} \"$@\"\n")
  file(CHMOD "${wrappers}/zig-${tool}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
       GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
set(CMAKE_C_COMPILER "${wrappers}/zig-cc")
set(CMAKE_CXX_COMPILER "${wrappers}/zig-c++")
set(CMAKE_AR "${wrappers}/zig-ar" CACHE FILEPATH "")
set(CMAKE_RANLIB "${wrappers}/zig-ranlib" CACHE FILEPATH "")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_INSTALL_LIBDIR lib CACHE PATH "Object code libraries")  # no multiarch guess for a foreign target
