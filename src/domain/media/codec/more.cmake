# Payload formats of VP8, VP9, AV1, MPEG-4 video, MPEG-1/2 audio and video, AC-3 and Motion JPEG.
corvane_library(domain_media_codec_more
  SOURCES reassembly.cpp vp8.cpp vp9.cpp av1.cpp mpeg4video.cpp mpeg1video.cpp mpeg1audio.cpp ac3.cpp mjpeg.cpp
  DEPS corvane_domain_media_codec)

corvane_test(domain_media_codec_more
  SOURCES payload_test_support.cpp vp8_test.cpp vp9_test.cpp av1_test.cpp mpeg4video_test.cpp mpeg1video_test.cpp mpeg1audio_test.cpp ac3_test.cpp mjpeg_test.cpp depacketiser_fuzz.cpp depacketiser_fuzz_test.cpp
  DEPS corvane_domain_media_codec_more)

# libFuzzer over every depacketiser (Clang only): cmake -DCORVANE_FUZZ=ON with CXX=clang++.
option(CORVANE_FUZZ "Build the libFuzzer targets" OFF)
if(CORVANE_FUZZ)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_executable(corvane_payload_formats_fuzz depacketiser_fuzz_main.cpp depacketiser_fuzz.cpp)
    target_compile_options(corvane_payload_formats_fuzz PRIVATE -fsanitize=fuzzer)
    target_link_options(corvane_payload_formats_fuzz PRIVATE -fsanitize=fuzzer)
    target_link_libraries(corvane_payload_formats_fuzz PRIVATE corvane_domain_media_codec_more)
  else()
    message(WARNING "CORVANE_FUZZ needs Clang; the fuzzing targets are left out")
  endif()
endif()
