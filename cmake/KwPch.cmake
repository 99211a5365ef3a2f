# Precompiled headers. Most of what a unit's compiler reads is the same for
# every unit: Vulkan-Hpp (some 200,000 lines), the standard library, fmt and
# Boost's containers. A precompiled header of
# them is made once per kind of program and shared by all its units; the
# compiler cache keeps it and the units built on it, and with the cache's
# base folder set to the checkout a second clone finds both.
#
# The kinds: the GPU library's units (made by its device area, whose flags
# every library unit shares), the tests that use the GPU library, the other
# tests, and the benchmarks that use the GPU library. A precompiled header
# serves only units of the same optimisation, definitions and position-
# independence as its own, so each kind has its own: the tests' programs are
# executables compiled lighter than the library (KW_TEST_OPTIMISATION) and
# the benchmarks keep the library's level, so that their baselines are
# compiled as the code they stand beside.
option(KW_PCH "Precompile the common headers of the GPU library, the tests and the benchmarks" ON)
# Clang stamps a precompiled header with its build time, which would make
# every unit built on it miss the compiler cache even in its own folder.
if(KW_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:SHELL:-Xclang -fno-pch-timestamp>")
endif()

# kw_pch_cache(target): clang's precompiled header names the header it was
# made from by absolute path, so one that the compiler cache kept for a clone
# in another folder fails in this one; with clang, the units that make or use
# one are cached per build folder. (GCC's finds its header beside the one
# the unit includes.)
function(kw_pch_cache target)
  if(CCACHE AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set_target_properties(${target} PROPERTIES
      CXX_COMPILER_LAUNCHER "${CMAKE_CXX_COMPILER_LAUNCHER};hash_dir=true")
  endif()
endfunction()

set(KW_PCH_STD <algorithm> <array> <atomic> <chrono> <cstring> <deque> <functional> <memory> <mutex> <optional>
  <span> <string> <thread> <unordered_map> <vector>)
set(KW_PCH_VULKAN <vulkan/vulkan.hpp> ${KW_PCH_STD} <fmt/format.h> <boost/container/small_vector.hpp>
  <boost/container/static_vector.hpp>)
# GoogleTest stays out: its definitions (GTEST_HAS_PTHREAD) would bar the
# header from the probes, which the tests run as programs of their own.
set(KW_PCH_TESTS <cstdio> <cstdlib> <filesystem> <fstream> <map> <sstream>)

# The tests' own code is compiled at -O1 in the optimised presets: the code
# under test is the library's, built as the program ships it, and the test
# code's own optimisation buys little but compile time.
# Under AddressSanitizer (whose library is built at -O1) they are not
# optimised at all, which halves their compile time.
if(KW_SANITIZE STREQUAL "address")
  set(KW_TEST_OPTIMISATION $<$<CONFIG:RelWithDebInfo>:-O0>)
else()
  set(KW_TEST_OPTIMISATION $<$<CONFIG:RelWithDebInfo>:-O1>)
endif()

# kw_pch_holder(name LIBS ... HEADERS ... [OPTIONS ...]): an executable that only
# makes the precompiled header its kind's programs reuse.
function(kw_pch_holder name)
  cmake_parse_arguments(P "" "" "LIBS;HEADERS;OPTIONS" ${ARGN})
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/${name}.cpp CONTENT "int main() { return 0; }\n")
  add_executable(${name} ${CMAKE_BINARY_DIR}/${name}.cpp)
  target_link_libraries(${name} PRIVATE ${P_LIBS})
  target_compile_options(${name} PRIVATE ${P_OPTIONS})
  target_precompile_headers(${name} PRIVATE ${P_HEADERS})
  kw_pch_cache(${name})
  kw_warnings(${name})
endfunction()

# kw_share_pch(dir gpu_holder other_holder): every program below dir takes
# its kind's header: those linking the GPU library GPU_HOLDER's, the others
# OTHER_HOLDER's (when given). The libFuzzer programs, whose instrumentation
# differs from the holders', keep parsing the headers; a sanitizer build's
# own options reach the holders as well, so its tests share them.
function(kw_share_pch dir gpu_holder other_holder)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type STREQUAL "EXECUTABLE" OR target MATCHES "_pch$")
      continue()
    endif()
    get_target_property(libs ${target} LINK_LIBRARIES)
    get_target_property(options ${target} COMPILE_OPTIONS)
    if(options MATCHES "-fsanitize=fuzzer,")
      continue()
    endif()
    if(libs MATCHES "kwgpu_(core_shared|headers)|kwtest_shader")
      target_precompile_headers(${target} REUSE_FROM ${gpu_holder})
      kw_pch_cache(${target})
    elseif(other_holder)
      target_precompile_headers(${target} REUSE_FROM ${other_holder})
      kw_pch_cache(${target})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    kw_share_pch(${sub} "${gpu_holder}" "${other_holder}")
  endforeach()
endfunction()
