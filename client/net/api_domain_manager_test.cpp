#include "client/net/api_domain_manager.h"

#include <gtest/gtest.h>

#include "client/net/net_settings.h"

namespace kq {
namespace {

TEST(ApiDomainManager, DefaultBaseUrlsTrimAndDropEmptyEntriesInOrder) {
  const auto urls = ApiDomainManager::defaultBaseUrls(" https://legacy.example ",
                                                      "https://a.example, ,https://b.example ,,\thttps://c.example\t");
  EXPECT_EQ(urls, (std::vector<std::string>{"https://legacy.example", "https://a.example", "https://b.example",
                                            "https://c.example"}));
  EXPECT_EQ(ApiDomainManager::defaultBaseUrls("", ""), std::vector<std::string>{});
}

TEST(ApiDomainManager, BuiltInListIsTheLegacyEndpointAndElevenFurtherUrls) {
  const auto urls = ApiDomainManager::defaultBaseUrls();
  ASSERT_EQ(urls.size(), 12u);
  EXPECT_EQ(urls.front(), net_settings::kLegacyApiEndpoint);
}

}  // namespace
}  // namespace kq
