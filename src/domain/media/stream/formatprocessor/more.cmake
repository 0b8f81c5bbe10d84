# Processors of VP8, VP9, AV1, MPEG-4 video, MPEG-1/2 audio and video, AC-3 and Motion JPEG: part
# of the processors' library, so that New can make them.
file(RELATIVE_PATH formatprocessor_more_dir "${CMAKE_CURRENT_SOURCE_DIR}" "${CMAKE_CURRENT_LIST_DIR}")
if(formatprocessor_more_dir)
  string(APPEND formatprocessor_more_dir "/")
endif()

target_sources(corvane_domain_media_stream_formatprocessor PRIVATE
  ${formatprocessor_more_dir}more.cpp ${formatprocessor_more_dir}mpeg4video.cpp)
target_link_libraries(corvane_domain_media_stream_formatprocessor PUBLIC corvane_domain_media_codec_more)

corvane_test(domain_media_stream_formatprocessor_more
  SOURCES ${formatprocessor_more_dir}more_test.cpp
  DEPS corvane_domain_media_stream_formatprocessor corvane_domain_media_description)
