# Runs the demonstration on a machine whose driver denies access: it must end
# with status 13 right after the engine's FATAL line, before any collection.
execute_process(COMMAND ${DEMO} ${OUTPUT} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 13)
  message(FATAL_ERROR "exit status ${status}, expected 13\n${out}\n${err}")
endif()
string(FIND "${err}" "FATAL: Unable to access the loaded Halvorix driver. Make sure you have the correct access permissions to use Halvorix." fatal)
if(fatal EQUAL -1)
  message(FATAL_ERROR "no FATAL line on standard error:\n${err}")
endif()
string(FIND "${out}" "=== Collection" collection)
if(NOT collection EQUAL -1)
  message(FATAL_ERROR "a collection ran:\n${out}")
endif()
