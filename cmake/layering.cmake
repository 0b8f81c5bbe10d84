# The layer order, checked at configure time. Included once from the top-level CMakeLists.txt after
# the subdirectories, it fails configure, naming file and line, when a layer's code includes a
# header of a layer it may not depend on:
#
#     base            nothing but base
#     sdk/message     base and its own headers, nothing else in quotes
#     infrastructure  base, the SDK, itself (not domain, interfaces, application, cmd)
#     domain          base, the SDK, infrastructure, itself (not interfaces, application, cmd)
#     interfaces      all of the above (not application, cmd)
#       websocket/handlers/relay  the action table under the handler families: base, the SDK,
#                       infrastructure and itself, none of the families above it
#     application     everything but cmd
#
# Within the media folder: a folder below it (a source kind, the stream, ...) includes none of the
# media library's own headers (those directly in src/domain/media, whose factory builds the source
# kinds), and the source contracts (media/source) include only base, infrastructure, the media
# stream and themselves. The link side is checked in src/domain/media/CMakeLists.txt.
#
# Only quoted includes are looked at; library headers (<...>) pass. Tests, test support, fakes,
# benchmarks and fuzzers are exempt: any file whose name holds "test", "fake", "bench" or "fuzz"
# (in the SDK only its tests and its test support, "_test.cpp" and "_testing.h").
# The cost is one read of the include lines of each source file.

# _corvane_check_layer(<dir> <what> FORBID <regex> | ONLY <regex> [EXEMPT <regex>])
#   A quoted include in <dir> that matches FORBID, or does not match ONLY, is a violation. Files
#   whose path matches EXEMPT (by default the test-name rule above) are not read.
function(_corvane_check_layer dir what)
  cmake_parse_arguments(ARG "" "FORBID;ONLY;EXEMPT" "" ${ARGN})
  if(NOT ARG_EXEMPT)
    set(ARG_EXEMPT "/[^/]*(test|fake|bench|fuzz)[^/]*$")
  endif()
  file(GLOB_RECURSE files LIST_DIRECTORIES false "${dir}/*.h" "${dir}/*.cpp" "${dir}/*.inc")
  list(FILTER files EXCLUDE REGEX "${ARG_EXEMPT}")
  set(report "")
  foreach(file IN LISTS files)
    file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*$" "\\1" header "${line}")
      set(bad FALSE)
      if(ARG_FORBID AND header MATCHES "${ARG_FORBID}")
        set(bad TRUE)
      elseif(ARG_ONLY AND NOT header MATCHES "${ARG_ONLY}")
        set(bad TRUE)
      endif()
      if(bad)
        # The line number, counted only for an offending file.
        file(READ "${file}" content)
        string(FIND "${content}" "${line}" at)
        string(SUBSTRING "${content}" 0 ${at} before)
        string(REGEX MATCHALL "\n" breaks "${before}")
        list(LENGTH breaks number)
        math(EXPR number "${number} + 1")
        file(RELATIVE_PATH shown "${PROJECT_SOURCE_DIR}" "${file}")
        string(APPEND report "\n    ${shown}:${number}: #include \"${header}\"")
      endif()
    endforeach()
  endforeach()
  if(report)
    set(_corvane_layering_report "${_corvane_layering_report}\n  ${what}:${report}" PARENT_SCOPE)
  endif()
endfunction()

function(corvane_check_layering)
  set(_corvane_layering_report "")
  set(src "${PROJECT_SOURCE_DIR}/src")
  _corvane_check_layer("${src}/base" "base includes no other layer"
    FORBID "^(message|infrastructure|domain|interfaces|application|cmd)/")
  # The SDK builds and ships alone (its link line is checked in sdk/message/CMakeLists.txt).
  _corvane_check_layer("${PROJECT_SOURCE_DIR}/sdk/message" "the SDK includes only its own headers and base's"
    ONLY "^(base|message)/" EXEMPT "(_test\\.cpp|_testing\\.h)$")
  _corvane_check_layer("${src}/infrastructure" "infrastructure includes only base, the SDK and itself"
    FORBID "^(domain|interfaces|application|cmd)/")
  _corvane_check_layer("${src}/domain" "domain includes neither interfaces nor application"
    FORBID "^(interfaces|application|cmd)/")
  _corvane_check_layer("${src}/domain/media" "the folders below media include none of the media library's headers"
    FORBID "^domain/media/[^/]+$" EXEMPT "(/[^/]*(test|fake|bench|fuzz)[^/]*|/domain/media/[^/]+)$")
  _corvane_check_layer("${src}/domain/media/source"
    "the media source contracts include only base, infrastructure, the media stream and themselves"
    ONLY "^(base|infrastructure|domain/media/(source|stream))/")
  _corvane_check_layer("${src}/interfaces" "interfaces include no application code"
    FORBID "^(application|cmd)/")
  _corvane_check_layer("${src}/interfaces/websocket/handlers/relay"
    "the relay action table includes only base, the SDK, infrastructure and itself"
    ONLY "^(base|message|infrastructure|interfaces/websocket/handlers/relay)/")
  _corvane_check_layer("${src}/application" "application includes nothing of cmd"
    FORBID "^cmd/")
  if(_corvane_layering_report)
    message(FATAL_ERROR "An include goes against the layer order (cmake/layering.cmake):"
                        "${_corvane_layering_report}")
  endif()
endfunction()

corvane_check_layering()
