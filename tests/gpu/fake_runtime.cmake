# The fake runtime that the core's tests and benchmarks link in place of the
# runtime; compiled once for both.
include_guard(GLOBAL)
add_library(kwgpu_fake_runtime STATIC ${CMAKE_CURRENT_LIST_DIR}/fake_runtime.cpp)
target_include_directories(kwgpu_fake_runtime PRIVATE ${PROJECT_SOURCE_DIR}/gpu/vantrel
  ${PROJECT_SOURCE_DIR}/runtime/base/interface)
kw_warnings(kwgpu_fake_runtime)
