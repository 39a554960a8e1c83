// libFuzzer target: the decrypted answers to the identity actions. Each input goes through the V3
// shape check and every reader of its "d"; they either read a value that keeps their rules or fail
// with the app's format error, and nothing else may escape.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/text/text_units.h"
#include "client/secure_storage/auth_answer.h"

namespace {

using json = nlohmann::ordered_json;

void checkUserId(const std::optional<std::string>& id) {
  if (id && (id->empty() || id->size() > kq::kMaxUserIdBytes || !kq::isValidUtf8(*id))) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    kq::checkV3AuthAnswer(text);
  } catch (const kq::FormatException&) {
  }
  const json answer = json::parse(text, nullptr, false);
  const json& d = answer.is_object() && answer.contains("d") ? answer["d"] : answer;
  checkUserId(kq::extractUserId(d));
  const std::optional<std::string> credential = kq::readRefreshCredential(d);
  if (credential && credential->empty()) __builtin_trap();
  try {
    if (kq::parseAuthSessionToken(d).empty()) __builtin_trap();
  } catch (const kq::FormatException&) {
  }
  try {
    if (!kq::parseAuthUserInfo(d.is_object() && d.contains("u") ? d["u"] : d).is_object()) __builtin_trap();
  } catch (const kq::FormatException&) {
  }
  try {
    const kq::V3SignInCredentials read = kq::readV3SignInCredentials(d);
    if (read.sessionToken.empty() || !read.refreshCredential.starts_with(kq::kRefreshCredentialPrefix)) __builtin_trap();
    checkUserId(read.userId);
  } catch (const kq::FormatException&) {
  }
  return 0;
}
