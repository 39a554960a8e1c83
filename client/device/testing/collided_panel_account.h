#pragma once
// A panel account signed in on a device id the panel is told collides, as a migration test or
// benchmark needs it: the account, the device and its open session at the local test panel, and the
// key bundle entry the installation holds for it (the panel's key and refresh credential). Without
// GoogleTest, so the benchmarks use it too.
#include <chrono>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "client/foundation/text/byte_text.h"
#include "client/secure_storage/crypto_service.h"
#include "tools/test_support/test_panel.h"

namespace kq::test {

struct CollidedPanelAccount {
  std::string sessionToken;
  nlohmann::ordered_json bundleEntry;
};

// `now` is the installation's clock in seconds; the panel labels the id "C2" unless
// `collidedAtPanel` is false.
inline CollidedPanelAccount openCollidedPanelAccount(const TestPanel& panel, const std::string& deviceId,
                                                     const std::string& email, bool collidedAtPanel,
                                                     std::int64_t now) {
  const auto user = panel.control("/users", {{"email", email}, {"password", "secret"}});
  panel.control("/devices", {{"user_id", user["id"]}, {"device_id", deviceId}});
  const std::string token = panel.control("/sessions/open", {{"user_id", user["id"]}, {"device_id", deviceId}})["token"];
  const auto issued = panel.control("/keys/issue", {{"device_id", deviceId}});
  if (collidedAtPanel) panel.control("/collided", {{"device_id", deviceId}, {"label", "C2"}});
  const Bytes key = *base64Decode(issued["key"].get<std::string>());
  nlohmann::ordered_json entry = {
      {"airport", panel.airportId()},
      {"device", deviceId},
      {"account_owner", std::to_string(user["id"].get<int>())},
      {"aes_key", issued["key"]},
      {"key_info",
       {{"key_id", issued["key_id"]}, {"source", "remote"}, {"created_at", now}, {"expires_at", issued["expires_at"]}}},
      {"aes_hash", hexEncode(CryptoService::sha256(key))},
      {"refresh_credential", issued["refresh_credential"]},
      {"session_token", token}};
  return {token, std::move(entry)};
}

}  // namespace kq::test
