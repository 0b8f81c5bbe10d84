#include "domain/media/media_factory.h"

#include <fmt/format.h>

#include "domain/media/raspberrypi/raspberrypi_source.h"
#include "domain/media/udp/udp_source.h"

namespace corvane::media {

namespace {

base::Error Unsupported(const std::string& type) {
  return base::Error(fmt::format("unsupported media type: {}", type));
}

class mediaFactory final : public MediaFactory {
 public:
  mediaFactory(const logging::Logger& logger, std::shared_ptr<validation::Validator> validator,
               std::shared_ptr<WebSessionManager> web_session_manager, MediaFactoryOptions options)
      : logger_(logger.WithField("component", "media_factory")),
        validator_(std::move(validator)),
        web_session_manager_(std::move(web_session_manager)),
        options_(std::move(options)) {}

  base::Result<std::shared_ptr<MediaSource>> CreateMediaSource(const corvanedb::MediaSource& row) override {
    if (row.Type == "rtsp") {
      RTSPSourceConfig config;
      if (auto st = validate(row.Config, &config); !st) return invalidSource(st.error());
      return std::shared_ptr<MediaSource>(
          NewRTSPSource(logger_, config.URL, config.Transport, options_.rtsp_connector));
    }
    if (row.Type == "udp") {
      UDPSourceConfig config;
      if (auto st = validate(row.Config, &config); !st) return invalidSource(st.error());
      return std::shared_ptr<MediaSource>(NewUDPSource(logger_, config));
    }
    if (row.Type == "raspberrypi") {
      RaspberryPiSourceConfig config;
      if (auto st = validate(row.Config, &config); !st) return invalidSource(st.error());
      return std::shared_ptr<MediaSource>(NewRaspberryPiSource(logger_, config));
    }
    return base::Fail(Unsupported(row.Type));
  }

  base::Result<std::shared_ptr<MediaDestination>> CreateMediaDestination(
      const corvanedb::MediaDestination& row) override {
    if (row.Type != "webrtc") return base::Fail(Unsupported(row.Type));
    WebRTCDestinationConfig config;
    if (auto st = validate(row.Config, &config); !st) {
      return base::Fail(base::Wrap(st.error(), "invalid destination configuration"));
    }
    return std::shared_ptr<MediaDestination>(
        NewWebRTCDestination(std::move(config), logger_.WithField("component", "webrtc_destination"),
                             web_session_manager_, options_.destination));
  }

 private:
  template <typename T>
  base::Status validate(const std::string& text, T* record) const {
    return validator_->ValidateJSON(text, record);
  }
  static base::Result<std::shared_ptr<MediaSource>> invalidSource(const base::Error& err) {
    return base::Fail(base::Wrap(err, "invalid source configuration"));
  }

  logging::Logger logger_;
  std::shared_ptr<validation::Validator> validator_;
  std::shared_ptr<WebSessionManager> web_session_manager_;
  const MediaFactoryOptions options_;
};

}  // namespace

std::shared_ptr<MediaFactory> NewMediaFactory(const logging::Logger& logger,
                                              std::shared_ptr<validation::Validator> validator,
                                              std::shared_ptr<WebSessionManager> web_session_manager,
                                              MediaFactoryOptions options) {
  if (!validator) validator = validation::NewValidator();
  return std::make_shared<mediaFactory>(logger, std::move(validator), std::move(web_session_manager),
                                        std::move(options));
}

}  // namespace corvane::media
