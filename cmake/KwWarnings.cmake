# Project-wide warning set; -Werror in CI (KW_WERROR).
function(kw_warnings target)
  # -Wshadow=local is GCC's; clang (the asan build) has no such form.
  target_compile_options(${target} PRIVATE -Wall -Wextra $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local>
    -Wno-missing-field-initializers)
  if(KW_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
