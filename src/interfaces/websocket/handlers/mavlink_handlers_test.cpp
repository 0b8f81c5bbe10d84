#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "domain/database/repository/mavlink_repository.h"
#include "domain/mavlink/connection_manager.h"
#include "interfaces/websocket/handlers/catalog_test_support.h"

namespace corvane::handlers {
namespace {

using testing::At;
using testing::ErrorReply;
using testing::Json;
using testing::Reply;
using testing::T;

// A UDP socket on loopback for links to point at.
class UdpPeer {
 public:
  UdpPeer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~UdpPeer() { ::close(fd_); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class MAVLinkHandlersTest : public testing::CatalogTest {
 protected:
  void SetUp() override {
    CatalogTest::SetUp();
    h_.Container()->Singleton(di::kMavlinkRepository,
                              std::make_shared<repository::MavlinkRepository>(h_.Log().Logger(), q_));
    manager_ = mavlink::NewConnectionManager(h_.Log().Logger());
    h_.Container()->Singleton(di::kMavlinkConnectionManager, manager_);
  }
  void TearDown() override {
    for (const auto& link : manager_->ListConnections()) (void)manager_->CloseConnection(link->ID());
  }
  static Json Config(const std::string& id, const std::string& name, const std::string& protocol,
                     const std::string& address, const std::string& dialect, std::int64_t c, std::int64_t u) {
    return Json{{"id", id},           {"name", name},       {"protocol", protocol}, {"address", address},
                {"dialect", dialect}, {"created_at", T(c)}, {"updated_at", T(u)}};
  }

  std::shared_ptr<mavlink::ConnectionManager> manager_;
};

TEST_F(MAVLinkHandlersTest, ConfigurationsCreateUpdateGetListDelete) {
  EXPECT_EQ(Send("mavlink.config.list", std::nullopt), Reply("mavlink.config.list", Json::array()));
  Json made = Ok("mavlink.config.create", std::nullopt);
  EXPECT_EQ(made["name"], "");
  EXPECT_EQ(made["dialect"], "common");
  EXPECT_EQ(made["created_at"], made["updated_at"]);
  std::vector<std::string> keys;
  for (auto it = made.begin(); it != made.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "protocol", "address", "dialect", "created_at",
                                            "updated_at"}));

  ASSERT_TRUE(q_->CreateMavlinkConfig(
      testing::Bg(), {"m1", "fc", "udp-client", "127.0.0.1:14550", "ardupilotmega", At(1), At(1)}));
  EXPECT_EQ(Send("mavlink.config.get", Json{{"id", "m1"}}),
            Reply("mavlink.config.get",
                  Config("m1", "fc", "udp-client", "127.0.0.1:14550", "ardupilotmega", 1, 1)));
  // Only a name: protocol and address kept, dialect back to "common", created_at kept.
  Json updated = Ok("mavlink.config.update", Json{{"id", "m1"}, {"name", "fc2"}});
  EXPECT_EQ(updated["name"], "fc2");
  EXPECT_EQ(updated["protocol"], "udp-client");
  EXPECT_EQ(updated["address"], "127.0.0.1:14550");
  EXPECT_EQ(updated["dialect"], "common");
  EXPECT_EQ(updated["created_at"], T(1));
  EXPECT_NE(updated["updated_at"], T(1));
  EXPECT_EQ(Ok("mavlink.config.update", Json{{"id", "m1"}, {"name", ""}})["name"], "fc2");

  for (const char* action : {"mavlink.config.get", "mavlink.config.update", "mavlink.config.delete"}) {
    EXPECT_EQ(Send(action, std::nullopt), ErrorReply(action, "NOT_FOUND", "configuration not found"));
  }
  auto bad = Send("mavlink.config.create", Json{{"name", 5}});
  EXPECT_EQ(bad["error"]["code"], "INVALID_REQUEST");
  EXPECT_TRUE(bad["error"]["message"].get<std::string>().starts_with("failed to unmarshal payload: "));

  Json rest = Ok("mavlink.config.delete", Json{{"id", made["id"]}});
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0]["id"], "m1");
  EXPECT_EQ(Send("mavlink.config.delete", Json{{"id", "m1"}}), Reply("mavlink.config.delete", Json::array()));
}

TEST_F(MAVLinkHandlersTest, SelectOpensALinkStatusShowsItDisconnectClosesIt) {
  UdpPeer peer;
  ASSERT_TRUE(q_->CreateMavlinkConfig(testing::Bg(),
                                      {"m1", "fc", "udp-client", peer.Address(), "common", At(1), At(1)}));
  ASSERT_TRUE(q_->CreateMavlinkConfig(
      testing::Bg(), {"bad", "nodev", "serial", "/nonexistent/tty", "common", At(2), At(2)}));

  const Json none = {{"selected_config", nullptr},
                     {"active_connection", nullptr},
                     {"connections", nullptr},
                     {"status", "disconnected"}};
  EXPECT_EQ(Send("mavlink.connection.status", std::nullopt), Reply("mavlink.connection.status", none));
  EXPECT_EQ(Send("mavlink.connection.select", Json{{"config_id", "zz"}}),
            ErrorReply("mavlink.connection.select", "NOT_FOUND", "configuration not found"));
  EXPECT_EQ(Send("mavlink.connection.select", std::nullopt),
            ErrorReply("mavlink.connection.select", "NOT_FOUND", "configuration not found"));
  EXPECT_EQ(Sql("SELECT count(*) FROM app_settings WHERE key='selected_mavlink_config_id'"), "0");

  Json first = Ok("mavlink.connection.select", Json{{"config_id", "m1"}});
  EXPECT_EQ(first["selected"], true);
  EXPECT_EQ(first["connected"], true);
  const std::string id = first["connection_id"];
  EXPECT_TRUE(id.starts_with("mavlink-")) << id;
  // Selecting again closes the link and opens a new one.
  Json second = Ok("mavlink.connection.select", Json{{"config_id", "m1"}});
  EXPECT_NE(second["connection_id"], id);
  ASSERT_EQ(manager_->ListConnections().size(), 1u);

  Json status = Ok("mavlink.connection.status", std::nullopt);
  EXPECT_EQ(status["selected_config"], Config("m1", "fc", "udp-client", peer.Address(), "common", 1, 1));
  EXPECT_EQ(status["status"], "connected");
  ASSERT_EQ(status["connections"].size(), 1u);
  EXPECT_EQ(status["active_connection"], status["connections"][0]);
  EXPECT_EQ(status["active_connection"]["connection_id"], second["connection_id"]);

  EXPECT_EQ(Send("mavlink.connection.disconnect", std::nullopt),
            Reply("mavlink.connection.disconnect", Json{{"disconnected", 1}, {"total", 1}}));
  EXPECT_EQ(Send("mavlink.connection.disconnect", std::nullopt),
            Reply("mavlink.connection.disconnect", Json{{"disconnected", 0}, {"total", 0}}));

  // A link that cannot open: a success reply with the failure; the selection stays stored.
  Json failed = Ok("mavlink.connection.select", Json{{"config_id", "bad"}});
  EXPECT_EQ(failed["selected"], true);
  EXPECT_EQ(failed["connected"], false);
  EXPECT_FALSE(failed["error"].get<std::string>().empty());
  status = Ok("mavlink.connection.status", std::nullopt);
  EXPECT_EQ(status["selected_config"]["id"], "bad");
  EXPECT_EQ(status["connections"], nullptr);
  EXPECT_EQ(status["status"], "disconnected");

  // The selected configuration deleted: no selected configuration any more.
  (void)Ok("mavlink.config.delete", Json{{"id", "bad"}});
  EXPECT_EQ(Ok("mavlink.connection.status", std::nullopt), none);
}

// Selecting opens the serial device through the one checked open: a /tmp link to a root-owned
// regular file is refused, reported as not connected, and the file is left alone.
TEST_F(MAVLinkHandlersTest, SelectRefusesASerialPathThatIsNoTerminal) {
  const std::string secret = dir_.File("root-owned");
  { std::ofstream(secret) << "keep\n"; }
  const std::string entry = dir_.File("ttyACM0");
  ASSERT_EQ(::symlink(secret.c_str(), entry.c_str()), 0);
  ASSERT_TRUE(q_->CreateMavlinkConfig(testing::Bg(), {"m1", "fc", "serial", entry, "common", At(1), At(1)}));
  EXPECT_EQ(Send("mavlink.connection.select", Json{{"config_id", "m1"}}),
            Reply("mavlink.connection.select",
                  Json{{"selected", true},
                       {"connected", false},
                       {"error",
                        "failed to initialize connection: failed to initialize MAVLink node: "
                        "refused serial device: " +
                            entry + ": not a character device"}}));
  EXPECT_TRUE(manager_->ListConnections().empty());
  std::string content;
  std::getline(std::ifstream(secret), content);
  EXPECT_EQ(content, "keep");
}

}  // namespace
}  // namespace corvane::handlers
