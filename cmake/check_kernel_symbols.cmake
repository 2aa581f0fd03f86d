# Fails when a kernel copy's object defines a weak symbol: an inline function or template
# instance built with that copy's flags, which the linker may keep for every caller, and
# which then runs on processors that lack the copy's instructions.
#   cmake -DNM=<nm> -DOBJECTS=<objects, ;-separated> -P check_kernel_symbols.cmake
set(checked 0)
foreach(object ${OBJECTS})
  if(NOT object MATCHES "/kernels/")
    continue()
  endif()
  math(EXPR checked "${checked} + 1")
  execute_process(COMMAND ${NM} --defined-only ${object} OUTPUT_VARIABLE symbols
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${object}")
  endif()
  string(REGEX MATCHALL "[^\n]* [WVu] [^\n]*" shared "${symbols}")
  if(shared)
    message(FATAL_ERROR "${object} defines code shared with other files: ${shared}")
  endif()
endforeach()
if(checked EQUAL 0)
  message(FATAL_ERROR "no kernel copy among the objects")
endif()
message(STATUS "${checked} kernel copy objects define nothing shared")
