# Helpers shared by every library directory.
#
# corvane_library(NAME <target> [SRC_DIR <subdir>] [SRC_DIRS <subdir>...] [EXCLUDE_DIRS <subdir>...]
#                 [DEPS ...])
#   Builds the .cc files under SRC_DIR / SRC_DIRS (default src, recursively), less those under
#   EXCLUDE_DIRS, as one static library with unity batches, so a directory compiles as a few
#   large translation units. Headers are included from the repository root:
#   "corvane-base/src/json/value.h".
function(corvane_library)
  cmake_parse_arguments(ARG "" "NAME;SRC_DIR" "SRC_DIRS;EXCLUDE_DIRS;DEPS" ${ARGN})
  if(ARG_SRC_DIR)
    list(APPEND ARG_SRC_DIRS ${ARG_SRC_DIR})
  endif()
  if(NOT ARG_SRC_DIRS)
    set(ARG_SRC_DIRS src)
  endif()
  set(ARG_SOURCES)
  foreach(dir ${ARG_SRC_DIRS})
    file(GLOB_RECURSE dir_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cc)
    list(APPEND ARG_SOURCES ${dir_sources})
  endforeach()
  foreach(dir ${ARG_EXCLUDE_DIRS})
    list(FILTER ARG_SOURCES EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/${dir}/")
  endforeach()
  if(NOT ARG_SOURCES)
    # A library whose sources have not been written yet: headers only.
    add_library(${ARG_NAME} INTERFACE)
    target_include_directories(${ARG_NAME} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${ARG_NAME} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(${ARG_NAME} STATIC ${ARG_SOURCES})
  target_include_directories(${ARG_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS})
  set_target_properties(${ARG_NAME} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
endfunction()

# corvane_include_check(NAME <test> DIRS <subdir>... [EXCLUDE_DIRS <subdir>...]
#                       FORBID <include prefix>...)
#   A test that fails when a file under DIRS (less EXCLUDE_DIRS) includes a header whose path starts with one of
#   the FORBID prefixes (repository-relative, e.g. corvane-tessaly/src/store/). Links keep
#   symbols flowing downward; this keeps headers doing the same.
function(corvane_include_check)
  cmake_parse_arguments(ARG "" "NAME" "DIRS;EXCLUDE_DIRS;FORBID" ${ARGN})
  if(NOT CORVANE_BUILD_TESTS)
    return()
  endif()
  set(dirs)
  foreach(dir ${ARG_DIRS})
    list(APPEND dirs ${CMAKE_CURRENT_SOURCE_DIR}/${dir})
  endforeach()
  set(excluded)
  foreach(dir ${ARG_EXCLUDE_DIRS})
    list(APPEND excluded ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/)
  endforeach()
  add_test(NAME ${ARG_NAME}
    COMMAND ${CMAKE_COMMAND} "-DDIRS=${dirs}" "-DEXCLUDED=${excluded}" "-DFORBID=${ARG_FORBID}"
            -P ${PROJECT_SOURCE_DIR}/cmake/check_includes.cmake)
endfunction()

# corvane_tests(NAME <target> [DIR <tests subdir>] DEPS ...)
#   Builds <dir>/tests/*.cc (or DIR/*.cc) into one GoogleTest executable
#   registered with CTest.
function(corvane_tests)
  cmake_parse_arguments(ARG "" "NAME;DIR" "DEPS" ${ARGN})
  if(NOT CORVANE_BUILD_TESTS)
    return()
  endif()
  if(NOT ARG_DIR)
    set(ARG_DIR tests)
  endif()
  file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_DIR}/*.cc)
  if(NOT ARG_SOURCES)
    return()
  endif()
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${ARG_NAME} PRIVATE
    CORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    CORVANE_BINARY_DIR="${PROJECT_BINARY_DIR}")
  set_target_properties(${ARG_NAME} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
  include(GoogleTest)
  gtest_discover_tests(${ARG_NAME} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "CORVANE_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()

# corvane_static_archive_path(<out var> <library path>)
#   Sets <out var> to the static archive beside the shared library <library path> (libz.so.1.2 -> libz.a) when
#   CORVANE_STATIC_DEPS is on and the archive exists, else to <library path> unchanged.
function(corvane_static_archive_path out path)
  set(result "${path}")
  if(CORVANE_STATIC_DEPS AND path MATCHES "^(.*)\\.so(\\.[0-9.]+)?$")
    set(archive "${CMAKE_MATCH_1}.a")
    if(EXISTS "${archive}")
      set(result "${archive}")
    endif()
  endif()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# corvane_use_static_archive(<imported target>)
#   Links an imported library target (from a find module or pkg_check_modules) through the static archives beside
#   its shared libraries, where the system has them. Every command is a new process, and loading and relocating a
#   dozen shared libraries cost more start-up time than most commands' own work.
function(corvane_use_static_archive target)
  if(NOT CORVANE_STATIC_DEPS)
    return()
  endif()
  get_target_property(location ${target} IMPORTED_LOCATION)
  if(location)
    corvane_static_archive_path(archive "${location}")
    set_target_properties(${target} PROPERTIES IMPORTED_LOCATION "${archive}")
  endif()
  get_target_property(libraries ${target} INTERFACE_LINK_LIBRARIES)
  if(libraries)
    set(replaced)
    foreach(library IN LISTS libraries)
      corvane_static_archive_path(archive "${library}")
      list(APPEND replaced "${archive}")
    endforeach()
    set_target_properties(${target} PROPERTIES INTERFACE_LINK_LIBRARIES "${replaced}")
  endif()
endfunction()

# corvane_static_cxx_runtime(<executable>)
#   Links the C++ runtime (libstdc++, libgcc) into a program that is started as a new process for every command
#   (`tessaly`, `wayfarn`): loading and relocating the shared runtime costs a short command a good part of its
#   start-up. Only for programs that load no shared C++ library, which would bring a second copy of the runtime.
#   Sanitized builds keep the shared runtime, whose allocation functions the sanitizer runtimes replace.
function(corvane_static_cxx_runtime target)
  string(TOLOWER "${CMAKE_BUILD_TYPE}" build_type)
  if(CORVANE_STATIC_DEPS AND NOT build_type MATCHES "^(sanitize|tsan)$")
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()
