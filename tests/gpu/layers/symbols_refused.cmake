# The symbol check refuses a table in which the scheduler links nothing: its
# units call the device's and the common area's functions.
file(READ ${AREAS} table)
string(REGEX REPLACE "\narea\tscheduler\t[^\t]*\t" "\narea\tscheduler\t\t" table "${table}")
file(WRITE ${OUT} "${table}")
execute_process(COMMAND ${PYTHON} ${TOOL} ${OUT} --symbols ${BUILD_DIR}
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(result EQUAL 0)
  message(FATAL_ERROR "a scheduler that links nothing passed the symbol check")
endif()
if(NOT output MATCHES "area scheduler uses [^ ]+, defined in area (device|common|assert|logging), which it does not link")
  message(FATAL_ERROR "the symbol check failed for another reason:\n${output}")
endif()
