// The media layer's narrow view of the web-session registry: handed to destinations, never called
// by the media layer itself.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "domain/session/web_session.h"

namespace corvane::media {

class WebSessionManager {
 public:
  virtual ~WebSessionManager() = default;
  virtual base::Status CloseSession(const std::string& id) = 0;
  virtual std::shared_ptr<session::WebSession> GetSession(const std::string& id) = 0;
  virtual base::Result<std::vector<std::shared_ptr<session::WebSession>>> ListSessions() = 0;
};

// The view over the registry; a null registry gives a null view.
std::shared_ptr<WebSessionManager> NewWebSessionManagerView(
    std::shared_ptr<session::WebSessionManager> registry);

}  // namespace corvane::media
