# Shared helpers for the project's CMake files.

# larkostra_copy_runtime(<target> <dir> <files...>): copy shared libraries next to
# the programs (and tests) that load them, so each output folder runs as it is.
function(larkostra_copy_runtime target dir)
  foreach(f IN LISTS ARGN)
    get_filename_component(name "${f}" NAME)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E make_directory "${dir}"
      COMMAND ${CMAKE_COMMAND} -E copy_if_different "${f}" "${dir}/${name}")
  endforeach()
endfunction()

# Shared libraries the engines load at run time, by engine.
foreach(_cfg NONE RELEASE RELWITHDEBINFO "")
  if(_cfg)
    get_target_property(_yyjson_loc yyjson::yyjson IMPORTED_LOCATION_${_cfg})
  else()
    get_target_property(_yyjson_loc yyjson::yyjson IMPORTED_LOCATION)
  endif()
  if(_yyjson_loc)
    break()
  endif()
endforeach()
# The soname link (libyyjson.so.0) is what the loader asks for; copying follows it.
get_filename_component(_yyjson_dir "${_yyjson_loc}" DIRECTORY)
file(GLOB YYJSON_RUNTIME_LIBS "${_yyjson_dir}/libyyjson.so.[0-9]")
set(MUSIC_RUNTIME_LIBS ${GGML_RUNTIME_LIBS} ${YYJSON_RUNTIME_LIBS})
set(VOICE_RUNTIME_LIBS ${SHERPA_ONNX_RUNTIME_LIBS})

# The music engine's CPU backend runs half the hardware threads per process.
cmake_host_system_information(RESULT _cores QUERY NUMBER_OF_LOGICAL_CORES)
math(EXPR LARKOSTRA_ENGINE_THREADS "${_cores} / 2")
if(LARKOSTRA_ENGINE_THREADS LESS 1)
  set(LARKOSTRA_ENGINE_THREADS 1)
endif()

# larkostra_add_tests(<prefix> <glob-dir> LIBS <libs...> [RUNTIME <files...>]
#                     [PROCESSORS <n>] [SERIAL <names...>] [ENGINE <names...>]): one
# test executable per <dir>/*_test.cpp, built into build/tests, every GoogleTest
# case registered with CTest. PROCESSORS tells ctest -j how many cores each case
# keeps busy (ggml's CPU backend spins its worker threads at barriers, so
# oversubscribed cores slow every case down); the cases of the ENGINE test files
# run the music engine itself and count as many cores as it uses.
function(larkostra_add_tests prefix dir)
  cmake_parse_arguments(T "" "PROCESSORS" "LIBS;RUNTIME;EXTRA_SOURCES;SERIAL;ENGINE" ${ARGN})
  if(NOT T_PROCESSORS)
    set(T_PROCESSORS 1)
  endif()
  file(GLOB tests CONFIGURE_DEPENDS "${dir}/*_test.cpp")
  foreach(src IN LISTS tests)
    get_filename_component(name "${src}" NAME_WE)
    set(exe ${prefix}_${name})
    add_executable(${exe} ${src} ${T_EXTRA_SOURCES})
    # Tests build with warnings as errors, so that none creeps in.
    target_compile_options(${exe} PRIVATE -Werror)
    set_target_properties(${exe} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${LARKOSTRA_TEST_DIR})
    target_link_libraries(${exe} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
    target_compile_definitions(${exe} PRIVATE
      LARKOSTRA_SOURCE_DIR="${CMAKE_SOURCE_DIR}" LARKOSTRA_BIN_DIR="${LARKOSTRA_BIN_DIR}")
    if(T_RUNTIME)
      larkostra_copy_runtime(${exe} ${LARKOSTRA_TEST_DIR} ${T_RUNTIME})
    endif()
    # SERIAL names the test files whose cases run alone (real windows, whose
    # window manager and timing a loaded machine disturbs).
    set(serial FALSE)
    if(name IN_LIST T_SERIAL)
      set(serial TRUE)
    endif()
    set(processors ${T_PROCESSORS})
    if(name IN_LIST T_ENGINE)
      set(processors ${LARKOSTRA_ENGINE_THREADS})
    endif()
    # Parameterised cases are named by their suite's own labels (NO_PRETTY_VALUES).
    gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
      WORKING_DIRECTORY ${LARKOSTRA_TEST_DIR}
      PROPERTIES LABELS ${prefix} PROCESSORS ${processors} RUN_SERIAL ${serial})
  endforeach()
endfunction()

# larkostra_glob_library(<name> <dir> [RECURSE] [OBJECT] [EXCLUDE <regex>...]): a
# static library (OBJECT: an object library) of every .cpp/.c under <dir> except
# main.cpp, so new modules need no CMake edits.
function(larkostra_glob_library name dir)
  cmake_parse_arguments(L "RECURSE;OBJECT" "" "EXCLUDE" ${ARGN})
  if(L_RECURSE)
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${dir}/*.cpp" "${dir}/*.c")
  else()
    file(GLOB srcs CONFIGURE_DEPENDS "${dir}/*.cpp" "${dir}/*.c")
  endif()
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  foreach(rx IN LISTS L_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${rx}")
  endforeach()
  if(L_OBJECT)
    add_library(${name} OBJECT ${srcs} ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  else()
    add_library(${name} STATIC ${srcs} ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  target_include_directories(${name} PUBLIC "${dir}")
endfunction()

# larkostra_add_benchmarks(<dir> LIBS <libs...> RUNTIME <files...>): one program
# per <dir>/*.cpp in build/bench; built with the rest, never run by the tests.
function(larkostra_add_benchmarks prefix dir)
  cmake_parse_arguments(B "" "" "LIBS;RUNTIME" ${ARGN})
  file(GLOB benches CONFIGURE_DEPENDS "${dir}/*.cpp")
  foreach(src IN LISTS benches)
    get_filename_component(name "${src}" NAME_WE)
    set(exe ${prefix}_${name})
    add_executable(${exe} ${src})
    set_target_properties(${exe} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
    target_link_libraries(${exe} PRIVATE ${B_LIBS} Threads::Threads)
    target_compile_definitions(${exe} PRIVATE LARKOSTRA_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    if(B_RUNTIME)
      larkostra_copy_runtime(${exe} ${CMAKE_BINARY_DIR}/bench ${B_RUNTIME})
    endif()
  endforeach()
endfunction()
