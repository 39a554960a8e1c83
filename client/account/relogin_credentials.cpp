/*
 * Converts the re-login record to and from its stored JSON text and computes the digest that ties
 * it to a session. Parsing is strict and has one failure result, so a damaged or foreign record
 * reads the same as none.
 */
#include "client/account/relogin_credentials.h"

#include <algorithm>
#include <exception>

#include <nlohmann/json.hpp>

#include "client/foundation/text/sha256_text.h"

namespace kq {

namespace {

using json = nlohmann::ordered_json;

// A missing key, another type and an empty text all give none.
std::optional<std::string> nonEmptyText(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  std::string text = it->get<std::string>();
  if (text.empty()) return std::nullopt;
  return text;
}

bool isDigest(const std::string& text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::string reloginSessionDigest(std::string_view sessionToken) {
  // The view's length includes the closing NUL, so that byte is hashed too and separates the label
  // from the token.
  std::string input(kReloginSessionDigestLabel);
  input.append(sessionToken);
  return sha256Hex(input);
}

std::string ReloginCredentials::toJsonText() const {
  // The ordered JSON type writes the keys in the order given here.
  const json record{{"v", kVersion}, {"e", email}, {"k", password}, {"a", airportId}, {"o", owner}, {"s", sessionDigest}};
  return record.dump();
}

std::optional<ReloginCredentials> ReloginCredentials::parse(std::string_view text) {
  json record;
  try {
    record = json::parse(text);
  } catch (const std::exception&) {
    return std::nullopt;  // the parser's message may quote the text
  }
  if (!record.is_object()) return std::nullopt;
  const auto version = record.find("v");
  // The type is checked before the value is read, because conversion would turn 1.5 into 1 and let
  // it pass as the version.
  if (version == record.end() || !version->is_number_integer() || version->get<std::int64_t>() != kVersion)
    return std::nullopt;
  auto e = nonEmptyText(record, "e"), k = nonEmptyText(record, "k"), a = nonEmptyText(record, "a"),
       o = nonEmptyText(record, "o"), s = nonEmptyText(record, "s");
  if (!e || !k || !a || !o || !s || !isDigest(*s)) return std::nullopt;
  return ReloginCredentials{std::move(*e), std::move(*k), std::move(*a), std::move(*o), std::move(*s)};
}

bool ReloginCredentials::sameSignIn(const ReloginCredentials& other) const {
  return email == other.email && password == other.password && airportId == other.airportId && owner == other.owner;
}

}  // namespace kq
