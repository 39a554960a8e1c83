#pragma once
// A fixed environment for the configuration build in tests: given DNS lists and a fixed time.
#include "client/routing/proxy_config_inputs.h"

namespace kq::test {

class FixedProxyConfigEnvironment : public ProxyConfigEnvironment {
 public:
  std::vector<std::string> custom;
  std::vector<std::string> airport;
  std::chrono::system_clock::time_point fixedNow = std::chrono::system_clock::from_time_t(1767225600);  // 2026-01-01

  std::vector<std::string> customDnsServers() const override { return custom; }
  std::vector<std::string> airportDnsList() const override { return airport; }
  std::chrono::system_clock::time_point now() const override { return fixedNow; }
};

}  // namespace kq::test
