# Fails when a kernel variant's object defines a weak symbol: an inline function or template
# instance built with that variant's flags, which the linker may keep for every caller, and
# which then runs on processors that lack the variant's instructions.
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
  # ELF: weak (W, V) and unique (u) symbols. PE/COFF (Windows): such code and data come in
  # sections of their own, named after the symbol (.text$<symbol>), of which the linker keeps
  # one for all objects; nm lists their symbols as ordinary ones.
  string(REGEX MATCHALL "[^\n]* [WVu] [^\n]*" shared "${symbols}")
  string(REGEX MATCHALL "[^\n]* [a-zA-Z] \\.(text|data|bss)\\$[^\n]*" comdat "${symbols}")
  list(APPEND shared ${comdat})
  # The unwinder's pointer to the C++ personality routine (DW.ref.__gxx_personality_v0), which
  # code with exception tables refers to when built position-independent: data naming the
  # runtime's own function, the same in every object, never code built for the variant.
  list(FILTER shared EXCLUDE REGEX " DW\\.ref\\.__gxx_personality_v0$")
  if(shared)
    message(FATAL_ERROR "${object} defines code shared with other files: ${shared}")
  endif()
endforeach()
if(checked EQUAL 0)
  message(FATAL_ERROR "no kernel variant among the objects")
endif()
message(STATUS "${checked} kernel variant objects define nothing shared")
