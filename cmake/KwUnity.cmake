# A target's files share a few compiler runs (unity build): most of a unit's
# time goes to loading the precompiled header and to parsing, instantiating
# and optimising the inline code of the headers it includes, which the
# target's other units repeat. A file whose source properties give it its own
# options or definitions is compiled alone (CMake leaves it out of the
# batches). KW_UNITY=OFF compiles every file alone, which shows a file that
# compiles only after the one before it in its batch.
option(KW_UNITY "Compile the files of one target together (unity build)" ON)
set(KW_UNITY_BATCH 8 CACHE STRING "Most files of one target in one unity unit (0: all)")

function(kw_unity target)
  if(KW_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KW_UNITY_BATCH})
  endif()
endfunction()
