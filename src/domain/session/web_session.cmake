# Web sessions: part of the session library, with a test binary of their own.
target_sources(corvane_domain_session PRIVATE ${CMAKE_CURRENT_LIST_DIR}/web_session.cpp)

corvane_test(domain_session_web
  SOURCES web_session_test.cpp
  DEPS corvane_domain_session corvane_domain_media_webrtc_fake)
