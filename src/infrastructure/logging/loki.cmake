# The remote log push, included by this folder's CMakeLists.txt.
corvane_library(infrastructure_logging_loki
  SOURCES loki_hook.cpp
  DEPS corvane_infrastructure_logging CURL::libcurl ZLIB::ZLIB nlohmann_json::nlohmann_json)

corvane_test(infrastructure_logging_loki
  SOURCES loki_hook_test.cpp
  DEPS corvane_infrastructure_logging_loki CURL::libcurl ZLIB::ZLIB nlohmann_json::nlohmann_json)
