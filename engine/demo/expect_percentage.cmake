# Shared by the checks of the demonstration's summary report: reads the report
# named by SUMMARY and defines table_text(title out) and
# expect_percentage(title state expected).
file(READ "${SUMMARY}" text)

# The rest of the report from the table titled `title` on.
function(table_text title out)
  string(FIND "${text}" "${title}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "no table \"${title}\" in ${SUMMARY}")
  endif()
  string(SUBSTRING "${text}" ${at} -1 rest)
  set(${out} "${rest}" PARENT_SCOPE)
endfunction()

# The first percentage on the row of `state` in the table titled `title`.
function(expect_percentage title state expected)
  table_text("${title}" rest)
  if(NOT rest MATCHES "\n${state} *,[^\n]*")
    message(FATAL_ERROR "no row ${state} in \"${title}\"")
  endif()
  string(REGEX MATCH "\n${state} *,[^\n]*" row "${rest}")
  string(REGEX REPLACE "\n${state} *,( *[0-9]+( -- [0-9]+)? *,)? *([0-9.]+).*" "\\3" value "${row}")
  math(EXPR low "${expected} - 1")
  math(EXPR high "${expected} + 1")
  if(value LESS low OR value GREATER high)
    message(FATAL_ERROR "${state} in \"${title}\": ${value} %, expected ${expected} %")
  endif()
  message(STATUS "${state}: ${value} %")
endfunction()
