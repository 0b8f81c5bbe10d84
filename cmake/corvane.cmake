# corvane_unity(<target>)
#   With CORVANE_UNITY_BUILD, compiles the sources of a library or test binary a few at a time as one
#   translation unit: the heavy headers (Asio, Beast, nlohmann::json, GStreamer, GoogleTest) are parsed
#   once per batch instead of once per file. A source that cannot share a unit (a name clash in an
#   anonymous namespace, a macro it leaks) is listed in CORVANE_UNITY_ALONE and compiled on its own;
#   so is every source whose path (from the source folder) matches the regular expression
#   CORVANE_UNITY_ALONE_MATCHING, when set (a check that leaves some sources out needs them alone).
set(CORVANE_UNITY_ALONE
  # names in anonymous namespaces or namespace aliases that another source of the target has too
  src/base/worker_pool.cpp
  src/domain/database/corvane/queries.cpp
  src/domain/media/codec/mpeg1audio.cpp
  src/domain/media/codec/mpeg1video.cpp
  src/domain/media/codec/vp9.cpp
  src/domain/media/rtp/rtcp.cpp
  src/domain/media/rtsp/protocol_session.cpp
  src/domain/media/rtsp/url.cpp
  src/domain/media/stream/formatprocessor/h265.cpp
  src/domain/media/webrtc/sdp_text.cpp
  src/infrastructure/config/paths.cpp
  src/infrastructure/network/ethernet_manager.cpp
  src/infrastructure/network/hotspot_manager.cpp
  src/interfaces/websocket/handlers/cellular_handlers.cpp
  src/interfaces/websocket/handlers/ethernet_handlers.cpp
  src/interfaces/websocket/handlers/media_route_handlers.cpp
  src/interfaces/websocket/handlers/media_sources_handlers.cpp
  src/interfaces/websocket/handlers/modem_handlers.cpp
  src/interfaces/websocket/handlers/network_handlers.cpp
  src/interfaces/webui/general_handlers.cpp
  # test helpers and fixtures of the same name as another test source's of the same binary
  src/application/providers/terminal_provider_test.cpp
  src/domain/auth/oauth2_service_test.cpp
  src/domain/mavlink/discovery_test.cpp
  src/domain/mavlink/frame_test.cpp
  src/domain/mavlink/hotplug_monitor_test.cpp
  src/domain/media/pipeline_test.cpp
  src/domain/media/webrtc/fake_peer_connection_test.cpp
  src/domain/media/webrtc_destination_test.cpp
  src/domain/terminal/shell_group_test.cpp
  src/interfaces/webui/templates_test.cpp)
function(corvane_unity target)
  if(CORVANE_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    get_target_property(sources ${target} SOURCES)
    foreach(source ${sources})
      cmake_path(ABSOLUTE_PATH source OUTPUT_VARIABLE path)
      cmake_path(RELATIVE_PATH path BASE_DIRECTORY "${PROJECT_SOURCE_DIR}")
      if(path IN_LIST CORVANE_UNITY_ALONE OR (CORVANE_UNITY_ALONE_MATCHING AND "/${path}" MATCHES "${CORVANE_UNITY_ALONE_MATCHING}"))
        set_source_files_properties(${source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      # Each source is an included file of its unit, where GCC takes a class with a base or member
      # from an anonymous namespace for one a header gives to several units.
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
endfunction()

# corvane_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
#   One static library per source folder, named corvane_<name>. Include paths are rooted at src/.
#   DEPS are what the library's headers need (its users get their include paths too);
#   PRIVATE_DEPS only its sources (still linked into every program that links the library).
function(corvane_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(corvane_${name} STATIC ${ARG_SOURCES})
  corvane_unity(corvane_${name})
  target_include_directories(corvane_${name} PUBLIC
    "${PROJECT_SOURCE_DIR}/src" "${PROJECT_BINARY_DIR}/generated")
  target_link_libraries(corvane_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# corvane_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [PROPERTIES <name> <value> ...])
#   One GoogleTest binary per folder, corvane_<name>_test; cases found by gtest_discover_tests.
#   PROPERTIES are set on every case (a fixture the cases need, a resource they hold).
function(corvane_test name)
  if(NOT CORVANE_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS;PROPERTIES" ${ARGN})
  add_executable(corvane_${name}_test ${ARG_SOURCES})
  corvane_unity(corvane_${name}_test)
  # tests/support (temporary directories, log capture, waits) serves every test binary; the target
  # is declared under tests/ after src/, which CMake resolves when it generates.
  target_link_libraries(corvane_${name}_test PRIVATE ${ARG_DEPS} corvane_test_support
    GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(corvane_${name}_test PRIVATE
    CORVANE_AGENT_BINARY="$<TARGET_FILE:corvane-agent>"
    CORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  set(properties ${ARG_PROPERTIES})
  if(ARG_LABELS)
    list(APPEND properties LABELS "${ARG_LABELS}")
  endif()
  # Headless Chromium cases run one at a time: several browsers starting at once on a loaded
  # machine miss their start-up bounds. Being long and in one file, they start first (COST), so
  # the other tests run beside them rather than after.
  if("browser" IN_LIST ARG_LABELS)
    list(APPEND properties RESOURCE_LOCK browser COST 1000)
  endif()
  if(properties)
    gtest_discover_tests(corvane_${name}_test TEST_PREFIX "${name}." DISCOVERY_TIMEOUT 60
      PROPERTIES ${properties})
  else()
    gtest_discover_tests(corvane_${name}_test TEST_PREFIX "${name}." DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# corvane_fuzzer(<name> SOURCES ... [DEPS ...])
#   A libFuzzer binary corvane_<name>_fuzz (CORVANE_FUZZ with Clang only); scripts/fuzz runs it.
function(corvane_fuzzer name)
  if(NOT CORVANE_FUZZ OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(corvane_${name}_fuzz ${ARG_SOURCES})
  target_compile_options(corvane_${name}_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_options(corvane_${name}_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_libraries(corvane_${name}_fuzz PRIVATE ${ARG_DEPS})
endfunction()
