# Run as a script (cmake -P). With OUTPUT, after the media module is linked: writes a linker
# response file for the agent's executable from the module's dynamic symbols of ours (their names
# hold "7corvane"):
#   - each one the module leaves undefined: --undefined (the executable links in what defines it)
#     and --export-dynamic-symbol;
#   - each object the module defines weakly or as unique (an inline function's static, a vtable, a
#     type's typeinfo): --export-dynamic-symbol, so that the executable's copy, where it has one, is
#     the process's only copy.
# With EXECUTABLE, after the executable is linked: fails, naming them, when the executable does not
# export every symbol of ours the module leaves undefined (the module would not load).
# Set before: NM, MODULE, and OUTPUT or EXECUTABLE.
cmake_policy(VERSION 3.25)
execute_process(COMMAND "${NM}" -D "${MODULE}" OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} -D ${MODULE} failed")
endif()
string(REPLACE "\n" ";" lines "${symbols}")
set(options "")
set(needed "")
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^[0-9a-f ]+ ([A-Za-z]) ([^ ]*7corvane[^ ]*)$")
    continue()
  endif()
  set(kind "${CMAKE_MATCH_1}")
  set(name "${CMAKE_MATCH_2}")
  if(kind STREQUAL "U")
    string(APPEND options "--undefined=${name}\n--export-dynamic-symbol=${name}\n")
    list(APPEND needed "${name}")
  elseif(kind MATCHES "^[Vu]$")
    string(APPEND options "--export-dynamic-symbol=${name}\n")
  endif()
endforeach()
if(DEFINED EXECUTABLE)
  execute_process(COMMAND "${NM}" -D --defined-only "${EXECUTABLE}" OUTPUT_VARIABLE exported RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} -D ${EXECUTABLE} failed")
  endif()
  string(REGEX MATCHALL "[^ \n]+\n" exported "${exported}")
  string(REPLACE "\n" "" exported "${exported}")
  set(missing "")
  foreach(name IN LISTS needed)
    if(NOT name IN_LIST exported)
      string(APPEND missing "\n  ${name}")
    endif()
  endforeach()
  if(missing)
    message(FATAL_ERROR "${EXECUTABLE} does not export what ${MODULE} needs:${missing}")
  endif()
  return()
endif()

# Rewritten only when it changes, so the executable is relinked only then.
set(previous "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" previous)
endif()
if(NOT previous STREQUAL options)
  file(WRITE "${OUTPUT}" "${options}")
endif()
