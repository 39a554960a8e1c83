/*
 * Turns compile-time tables of routing entries into string vectors that callers borrow by const
 * reference. The tables are private to this unit; an accessor builds its vector on the first call,
 * in a function-local static, and hands out that same object from then on. C++ makes that first
 * build thread-safe, so no set-up call is needed. Both CN lists are put together from the same two
 * tables, so an edit to either table reaches both lists.
 */
#include "client/routing/builtin_routing_data.h"

namespace kq {
namespace {

// These four open both CN lists, in this order, ahead of the company domains.
const char* const kCnGeosites[] = {"geosite:cn", "geosite:apple-cn", "geosite:google-cn", "geosite:tld-cn"};

// Web, API, content-delivery, image and video domains of one large mainland short-video and news
// company; resolved through the CN DNS servers and sent direct.
const char* const kCnCompanyDomains[] = {
    "domain:bytedance.com",     "domain:bytedance.net",      "domain:byteimg.com",      "domain:bytecdn.cn",
    "domain:bytedns.net",       "domain:bytegslb.com",       "domain:bytetos.com",      "domain:byted-static.com",
    "domain:bytescm.com",       "domain:bytegoofy.com",      "domain:byteacctimg.com",  "domain:bytegecko.com",
    "domain:ibytedtos.com",     "domain:douyin.com",         "domain:douyinpic.com",    "domain:douyinvod.com",
    "domain:douyincdn.com",     "domain:douyinstatic.com",   "domain:douyinliving.com", "domain:amemv.com",
    "domain:toutiao.com",       "domain:toutiaocdn.com",     "domain:toutiaoimg.com",   "domain:toutiaostatic.com",
    "domain:toutiaovod.com",    "domain:pstatp.com",         "domain:snssdk.com",       "domain:ixigua.com",
    "domain:ixiguavideo.com",   "domain:huoshan.com",        "domain:huoshanzhibo.com", "domain:zjcdn.com",
    "domain:zijieapi.com",      "domain:zijieimg.com",       "domain:365yg.com",        "domain:bdurl.net",
    "domain:feishu.cn",         "domain:feishucdn.com",      "domain:volcengine.com",   "domain:volccdn.com",
    "domain:volces.com",        "domain:ecombdimg.com",      "domain:ecombdapi.com",    "domain:jinritemai.com",
    "domain:oceanengine.com",   "domain:wukong.com",
};
// Adding or dropping an entry without changing this number stops the build, which keeps the totals
// promised in the header true.
static_assert(std::size(kCnCompanyDomains) == 46);

const char* const kProbeHosts[] = {
    "full:connectivitycheck.gstatic.com",  // connectivity checks
    "full:cp.cloudflare.com",
    "full:www.google.com",                 // search engine home
    "full:captive.apple.com",              // captive-portal check
    "full:speed.cloudflare.com",           // speed and download tests
    "full:proof.ovh.net",
    "full:speedtest.tele2.net",
    "full:api.ipify.org",                  // IP echo
    "full:fast.com",                       // streaming speed test
    "domain:speedtest.net",                // speed-test service and its test servers
    "domain:ooklaserver.net",
};
static_assert(std::size(kProbeHosts) == 11);

}  // namespace

const std::vector<std::string>& builtinCnDomainList() {
  static const std::vector<std::string> list = [] {
    // Geosites first, then domains: 4 + 46 = 50 entries.
    std::vector<std::string> out(std::begin(kCnGeosites), std::end(kCnGeosites));
    out.insert(out.end(), std::begin(kCnCompanyDomains), std::end(kCnCompanyDomains));
    return out;
  }();
  return list;
}

const std::vector<std::string>& cnDirectRoutingDomains() {
  static const std::vector<std::string> list = [] {
    std::vector<std::string> out(std::begin(kCnGeosites), std::end(kCnGeosites));
    // This entry is what sets the routing list apart from the one above. It lands at index 4,
    // between the geosites and the domains, giving 4 + 1 + 46 = 51 entries.
    out.emplace_back("geosite:category-games@cn");
    out.insert(out.end(), std::begin(kCnCompanyDomains), std::end(kCnCompanyDomains));
    return out;
  }();
  return list;
}

const std::vector<std::string>& probeHostEntries() {
  static const std::vector<std::string> list(std::begin(kProbeHosts), std::end(kProbeHosts));
  return list;
}

const std::vector<std::string>& privateRanges() {
  static const std::vector<std::string> list = {"10.0.0.0/8",     "172.16.0.0/12", "192.168.0.0/16",
                                                "127.0.0.0/8",    "169.254.0.0/16", "100.64.0.0/10",
                                                "::1/128",        "fc00::/7",      "fe80::/10"};
  return list;
}

}  // namespace kq
