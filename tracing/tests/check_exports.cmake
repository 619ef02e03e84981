# Fails unless the dynamic symbols that LIB defines are exactly the members of
# the qv::tracing interface. Called with -DLIB=<library> -DNM=<nm>.
execute_process(COMMAND ${NM} -D --defined-only -C --format=posix ${LIB}
  OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIB}")
endif()

set(expected
  "qv::tracing::TraceDepth::instance()"
  "qv::tracing::TraceDepth::push(unsigned long, rec_task_trace_t const&)"
  "qv::tracing::TraceDepth::pop(unsigned long)"
  "qv::tracing::TraceDepth::checkTop(unsigned long)"
  "qv::tracing::TraceDepth::empty(unsigned long) const"
  "qv::tracing::TraceDepth::depth(unsigned long) const"
  "qv::tracing::TraceDepth::getThreadId() const"
  "qv::tracing::TraceDepth::getProcessId() const"
  "qv::tracing::TaskIdGenerator::instance()"
  "qv::tracing::TaskIdGenerator::getTaskId()")

string(REPLACE "\n" ";" lines "${out}")
set(found "")
foreach(line IN LISTS lines)
  if(line STREQUAL "")
    continue()
  endif()
  # POSIX format: "<name> <type> <value> [<size>]"; the name holds blanks.
  string(REGEX REPLACE " [A-Za-z] [0-9a-f]+( [0-9a-f]+)?$" "" name "${line}")
  list(FIND expected "${name}" index)
  if(index EQUAL -1)
    message(FATAL_ERROR "unexpected export: ${name}")
  endif()
  list(APPEND found "${name}")
endforeach()
foreach(name IN LISTS expected)
  list(FIND found "${name}" index)
  if(index EQUAL -1)
    message(FATAL_ERROR "missing export: ${name}")
  endif()
endforeach()
