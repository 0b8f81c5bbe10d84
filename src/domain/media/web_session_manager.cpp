#include "domain/media/web_session_manager.h"

namespace corvane::media {

namespace {

class WebSessionManagerView final : public WebSessionManager {
 public:
  explicit WebSessionManagerView(std::shared_ptr<session::WebSessionManager> registry)
      : registry_(std::move(registry)) {}

  base::Status CloseSession(const std::string& id) override { return registry_->CloseSession(id); }
  std::shared_ptr<session::WebSession> GetSession(const std::string& id) override {
    return registry_->GetSession(id);
  }
  base::Result<std::vector<std::shared_ptr<session::WebSession>>> ListSessions() override {
    return registry_->ListSessions();
  }

 private:
  std::shared_ptr<session::WebSessionManager> registry_;
};

}  // namespace

std::shared_ptr<WebSessionManager> NewWebSessionManagerView(
    std::shared_ptr<session::WebSessionManager> registry) {
  if (!registry) return nullptr;
  return std::make_shared<WebSessionManagerView>(std::move(registry));
}

}  // namespace corvane::media
