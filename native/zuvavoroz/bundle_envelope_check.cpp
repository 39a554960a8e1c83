/*
 * Decides whether a policy bundle envelope may be staged, answering with a reason in words or with
 * the empty text. checkEnvelope() goes from the shape, kind, sequence and version over the payload
 * and expiry to the signature, which comes last. For that it drops the signature member, writes
 * the rest as canonical JSON and verifies this text with the given key; parseTrustDocument() reads
 * such a key from text. The canonical text must match the signer's byte for byte, so a change in
 * how keys are sorted or strings are escaped can make genuine envelopes fail.
 */
#include "native/zuvavoroz/bundle_envelope_check.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <memory>

#include <openssl/evp.h>

namespace zuv {
namespace {

using json = nlohmann::ordered_json;

constexpr size_t kBundleIdLimit = 128;

// Gives a sort key only; the units are never written out. U+1F600 is above 0xFFFF: less 0x10000 it
// is 0xF600, whose upper bits 0x3D give 0xD83D and whose lower ten bits 0x200 give 0xDE00.
std::u16string utf16(const std::string& utf8) {
  std::u16string out;
  for (size_t i = 0; i < utf8.size();) {
    unsigned char lead = static_cast<unsigned char>(utf8[i]);
    size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    uint32_t point = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
    for (size_t k = 1; k < length && i + k < utf8.size(); ++k) point = (point << 6) | (utf8[i + k] & 0x3F);
    if (point >= 0x10000) {
      point -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (point >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (point & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(point));
    }
    i += length;
  }
  return out;
}

void writeCanonical(const json& value, std::string& out) {
  if (value.is_object()) {
    std::vector<std::pair<std::u16string, const std::string*>> keys;
    for (auto it = value.begin(); it != value.end(); ++it) keys.emplace_back(utf16(it.key()), &it.key());
    // By these units U+1F600, which starts with 0xD83D, goes before U+E000; by UTF-8 bytes, 0xF0
    // against 0xEE, it would go after.
    std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    out.push_back('{');
    for (size_t i = 0; i < keys.size(); ++i) {
      if (i) out.push_back(',');
      // Compact output with non-ASCII characters left as they are; invalid UTF-8 becomes U+FFFD,
      // where the default handler would throw.
      out += json(*keys[i].second).dump(-1, ' ', false, json::error_handler_t::replace);
      out.push_back(':');
      writeCanonical(value.at(*keys[i].second), out);
    }
    out.push_back('}');
  } else if (value.is_array()) {
    out.push_back('[');
    for (size_t i = 0; i < value.size(); ++i) {
      if (i) out.push_back(',');
      writeCanonical(value[i], out);
    }
    out.push_back(']');
  } else {
    out += value.dump(-1, ' ', false, json::error_handler_t::replace);
  }
}

// contains() is false for a missing key and for a value that is no object, so the indexing after
// it only happens when the key exists, which a const value requires.
bool isText(const json& object, const char* key) { return object.contains(key) && object[key].is_string(); }

bool verifySignature(const std::string& message, const std::vector<unsigned char>& signature, const TrustKey& key) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 does its own hashing, so no digest is named and the whole message goes through in one
  // call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::string checkKillSwitchPayload(const json& payload) {
  if (!isText(payload, "switch_id") || payload["switch_id"].get_ref<const std::string&>().empty()) {
    return "kill switch without a switch_id";
  }
  if (!payload.contains("engaged") || !payload["engaged"].is_boolean()) return "kill switch without a boolean engaged";
  // A missing scope, or one that is not text, becomes empty and fails the list below.
  std::string scope = isText(payload, "scope") ? payload["scope"].get<std::string>() : "";
  if (scope != "global" && scope != "airport" && scope != "user" && scope != "node") {
    return "kill switch scope \"" + scope + "\" is not global, airport, user or node";
  }
  if (scope != "global" && (!isText(payload, "scope_value") || payload["scope_value"].get_ref<const std::string&>().empty())) {
    return "kill switch of scope " + scope + " without a scope_value";
  }
  return {};
}

}  // namespace

const std::vector<BundleKind>& bundleKinds() {
  // Built once and kept, so the pointers findBundleKind() returns stay valid. Only kill_switch has
  // no idKey, and checkEnvelope() takes a null idKey to mean a kill switch, so a new kind without
  // one would be checked as such.
  static const std::vector<BundleKind> kinds{{"kill_switch", nullptr, 1, 1},
                                             {"protocol_template", "template_id", 1, 1},
                                             {"packet_template", "template_id", 1, 1},
                                             {"flow_persona", "persona_id", 1, 1},
                                             {"scenario_policy", "policy_id", 1, 1}};
  return kinds;
}

const BundleKind* findBundleKind(const std::string& name) {
  for (const BundleKind& kind : bundleKinds()) {
    if (name == kind.name) return &kind;
  }
  return nullptr;
}

int64_t bundleSequence(const json& value) {
  if (value.is_number_unsigned()) {
    // A number above INT64_MAX does not fit the result and gives -1 before the cast.
    return value.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX) ? -1 : static_cast<int64_t>(value.get<uint64_t>());
  }
  // Reached by signed integers, and by fractions and non-numbers, which fail the type test: 2.5
  // gives -1, not 2.
  return value.is_number_integer() && value.get<int64_t>() >= 0 ? value.get<int64_t>() : -1;
}

std::string canonicalJson(const json& value) {
  std::string out;
  writeCanonical(value, out);
  return out;
}

std::optional<std::vector<unsigned char>> decodeBase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  auto valid = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/'; };
  // For a text of nothing but = signs, npos wraps around and the count is the whole length, at
  // least 4, so it is refused below.
  size_t padding = text.size() - text.find_last_not_of('=') - 1;
  if (padding > 2) return std::nullopt;
  // EVP_DecodeBlock tolerates white space at the ends, so the alphabet is checked here first. This
  // also refuses a = before the end, as in AA=A.
  for (size_t i = 0; i < text.size() - padding; ++i) {
    if (!valid(text[i])) return std::nullopt;
  }
  std::vector<unsigned char> out(text.size() / 4 * 3);
  int written = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (written < 0) return std::nullopt;
  // The decoder counts padding as zero bytes: AAE= writes 3, and less 1 for the padding leaves the
  // 2 bytes 0 and 1.
  out.resize(static_cast<size_t>(written) - padding);
  return out;
}

std::optional<TrustKey> parseTrustDocument(const std::string& text) {
  json document = json::parse(text, nullptr, false);
  // Text that does not parse gives a discarded value instead of an exception, and that is no
  // object either.
  if (!document.is_object() || !isText(document, "public_key")) return std::nullopt;
  auto bytes = decodeBase64(document["public_key"].get<std::string>());
  if (!bytes || bytes->size() != 32) return std::nullopt;
  TrustKey key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

std::string checkEnvelope(const json& envelope, const TrustKey& key, int64_t nowUnixSeconds) {
  if (!envelope.is_object()) return "envelope is not a JSON object";
  if (!isText(envelope, "bundle_id")) return "envelope without a bundle_id";
  const std::string& id = envelope["bundle_id"].get_ref<const std::string&>();
  if (id.empty() || id.size() > kBundleIdLimit) return "bundle_id must have 1 to 128 bytes";
  const BundleKind* kind = isText(envelope, "payload_kind") ? findBundleKind(envelope["payload_kind"].get<std::string>()) : nullptr;
  if (!kind) return id + ": payload_kind is not one this runtime carries";
  if (!envelope.contains("sequence") || bundleSequence(envelope["sequence"]) < 0) {
    return id + ": sequence must be an integer of 0 or more";
  }
  // Only the boolean true refuses; false or a missing member passes.
  if (envelope.contains("journal_only") && envelope["journal_only"] == true) {
    return id + ": a journal-only envelope is the client's own";
  }
  if (!envelope.contains("payload") || !envelope["payload"].is_object()) return id + ": payload is not an object";
  int64_t version = 1;
  if (envelope.contains("payload_version")) {
    version = bundleSequence(envelope["payload_version"]);
    if (version < 0) return id + ": payload_version is not an integer of 0 or more";
  }
  if (version < kind->minVersion || version > kind->maxVersion) {
    return id + ": payload_version " + std::to_string(version) + " of " + kind->name + " is not carried";
  }
  const json& payload = envelope["payload"];
  if (kind->idKey && (!isText(payload, kind->idKey) || payload[kind->idKey].get_ref<const std::string&>().empty())) {
    return id + ": payload without its " + kind->idKey;
  }
  if (!kind->idKey) {
    if (std::string error = checkKillSwitchPayload(payload); !error.empty()) return id + ": " + error;
  }
  // A kill switch stays in force whatever its validity says: only a signed verdict releases it.
  if (kind->idKey && envelope.contains("expires_at")) {
    if (!envelope["expires_at"].is_number()) return id + ": expires_at is not a number";
    // An envelope that expires in this very second is already expired.
    if (envelope["expires_at"].get<double>() <= static_cast<double>(nowUnixSeconds)) return id + ": expired";
  }
  if (!isText(envelope, "signature")) return id + ": unsigned";
  auto signature = decodeBase64(envelope["signature"].get<std::string>());
  if (!signature || signature->size() != 64) return id + ": signature is not base64 of 64 bytes";
  // Works on a copy and leaves out only the signature, so members this code does not know are
  // signed as well, and changing one breaks the signature.
  json signedPart = envelope;
  signedPart.erase("signature");
  if (!verifySignature(canonicalJson(signedPart), *signature, key)) return id + ": signature does not verify";
  return {};
}

}  // namespace zuv
