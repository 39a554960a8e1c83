// The notice list read over the local test panel, through the application's action client.
#include "client/support/notice_list_api.h"

#include <gtest/gtest.h>

#include "client/core/testing/core_variant.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/panel/testing/panel_actions_client.h"
#include "client/support/notice_item.h"
#include "tools/test_support/test_panel.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

// Signs a client in against a local test panel, so each case starts ready to query.
class NoticeListApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock.setNow(std::chrono::system_clock::now());
    test::waitFor(standIn.core().initialize());
    // ASSERT leaves SetUp here, so a failed start is not followed by a sign-in.
    ASSERT_TRUE(test::waitFor(client.airport.initGuarded()).ok);
    client.signIn("notices@example.com", "secret-pass");
  }

  // Sets the data the panel answers to notice.list; a later call replaces the earlier data.
  void serve(Json data) { panel.control("/fixtures", {{"action", "notice.list"}, {"data", std::move(data)}}); }

  test::TestPanel panel;
  test::TempDir dir;
  test::FakeClock clock;
  test::CoreVariant standIn{""};
  // Built from the members above, so it must stay declared last and is destroyed first.
  test::PanelActionsClient client{panel, dir, clock, standIn.core(), "0123456789abcdef0123456789abcdef"};
};

TEST_F(NoticeListApiTest, ReadsTheServedNoticesInOrderAndTheirBadShapes) {
  serve({{"items",
          {{{"id", 9}, {"title", "<b>Maintenance</b>"}, {"content", "**tonight**"}, {"createdAt", 1709812800}},
           {{"id", 4}, {"title", "Plain"}, {"content", "text"}, {"created_at", "2024-03-07T10:00:00Z"}}}}});
  const std::vector<Json> maps = test::waitFor(AuthApi::listNotices(client.actions));
  ASSERT_EQ(maps.size(), 2u);
  EXPECT_EQ(maps[0]["id"], 9);
  // Served as createdAt and given back under created_at, still as a plain number, since times are
  // parsed only in NoticeItem::fromJson.
  EXPECT_EQ(maps[0]["created_at"], 1709812800);
  EXPECT_EQ(maps[1]["created_at"], "2024-03-07T10:00:00Z");
  EXPECT_TRUE(maps[1]["updated_at"].is_null());

  serve({{"items", "none"}});
  EXPECT_TRUE(test::waitFor(AuthApi::listNotices(client.actions)).empty());
  // The valid first element does not save the reply: one text among the items makes the read
  // throw.
  serve({{"items", {{{"id", 1}}, "not a notice"}}});
  EXPECT_THROW(test::waitFor(AuthApi::listNotices(client.actions)), FormatException);
}

}  // namespace
}  // namespace kq
