#include <gtest/gtest.h>

#include "ambrisa/library/remote_files.hpp"
#include "ambrisa/library/source_operator.hpp"
#include "test_servers.hpp"

namespace ambrisa::library {
namespace {

using testing::WebDavServer;

class WebDavTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new WebDavServer();
    testing::write_file(server_->folder() / "photos" / "a b.jpg", "0123456789");
    testing::write_file(server_->folder() / "photos" / "2024" / "x.jpg", "xx");
    testing::write_file(server_->folder() / "photos" / "2024" / "y.jpg", "yyy");
    testing::write_file(server_->folder() / "photos" / "2024" / "05" / "z.jpg", "z");
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  static SourceOperator open(std::optional<std::string> password = WebDavServer::kPassword) {
    resolved::WebDav config;
    config.endpoint = server_->endpoint();
    config.root = "photos";
    config.username = WebDavServer::kUser;
    config.password = std::move(password);
    storage::Layers layers = default_layers(ProviderKind::WebDav);
    layers.retry->first_delay = std::chrono::milliseconds(10);
    auto op = open_source_storage(config, layers);
    EXPECT_TRUE(op) << (op ? "" : op.error().message());
    return std::move(*op);
  }

  static WebDavServer* server_;
};
WebDavServer* WebDavTest::server_ = nullptr;

TEST_F(WebDavTest, StatListAndRangedRead) {
  auto op = open();
  auto file = stat_remote_file(op, "a b.jpg");
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(file->content_length, 10u);
  EXPECT_FALSE(file->is_directory);
  EXPECT_TRUE(file->last_modified.has_value());

  auto folder = stat_remote_file(op, "2024");
  ASSERT_TRUE(folder) << folder.error().message();
  EXPECT_TRUE(folder->is_directory);
  auto reachable = check_source_reachable(op);
  ASSERT_TRUE(reachable);
  EXPECT_FALSE(*reachable);

  auto listed = op.storage.list("2024");
  ASSERT_TRUE(listed) << listed.error().message;
  std::vector<std::string> names;
  for (const auto& e : *listed) names.push_back(e.path + (e.metadata.is_directory ? "/" : ""));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"2024/05/", "2024/x.jpg", "2024/y.jpg"}));

  auto bytes = read_source_range(op, "a b.jpg", 2, 5);
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_EQ(*bytes, "23456");
}

TEST_F(WebDavTest, MissingObjectAndRefusedLogin) {
  auto op = open();
  auto missing = stat_remote_file(op, "2024/nope.jpg");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "source object is missing from webdav: 2024/nope.jpg");

  auto refused_op = open("wrong-password");
  auto refused = stat_remote_file(refused_op, "a b.jpg");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "cloud operation failed: webdav stat failed at a b.jpg");
  auto probe = check_source_reachable(refused_op);
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error().message(), "cloud operation failed: webdav probe failed at ");
}

}  // namespace
}  // namespace ambrisa::library
