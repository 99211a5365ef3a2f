# Builds one layer probe: EXPECT=refused wants the build to fail because the
# area may not see HEADER (the output matching REFUSAL, by default the
# missing-file message of GCC or clang); EXPECT=built wants it to succeed.
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${TARGET}
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(EXPECT STREQUAL "refused")
  if(result EQUAL 0)
    message(FATAL_ERROR "${TARGET}: including ${HEADER} compiled, but that area may not see it")
  endif()
  string(REPLACE "." "\\." pattern "${HEADER}")
  if(NOT DEFINED REFUSAL)
    set(REFUSAL "(: No such file| file not found)")
  endif()
  if(NOT output MATCHES "${pattern}.*${REFUSAL}")
    message(FATAL_ERROR "${TARGET} failed for another reason than the missing ${HEADER}:\n${output}")
  endif()
elseif(NOT result EQUAL 0)
  message(FATAL_ERROR "${TARGET}: including ${HEADER} must compile:\n${output}")
endif()
