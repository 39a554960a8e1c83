/*
 * Converts Internet Settings values between raw registry bytes, JSON value states and WinInet
 * proxy records. Raw bytes become text or numbers through RawRegistryValue, and value sets become
 * records and back through recordFromRegistryValues and registryImageOfRecord. The snapshot
 * functions build on these to recognise a proxy on our own ports and take it out before the
 * settings are kept as the user's. Nothing here touches the registry or keeps state; each function
 * works on its arguments alone.
 */
#include "client/system_route/windows/registry_value_state.h"

#include <cctype>
#include <limits>

#include "client/foundation/text/strings.h"
#include "client/foundation/text/text_units.h"
#include "client/foundation/values/value_readers.h"
#include "client/system_route/windows/windows_proxy_bypass.h"
#include "client/system_route/windows/windows_proxy_ownership.h"

namespace kq {

namespace {

// Takes one optional sign and then digits of the base only; an empty text, a lone sign or a
// foreign character gives none.
std::optional<std::int64_t> parseDigits(std::string_view digits, int base) {
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    // Tested before multiplying, so value stays within int64 and the negation below cannot
    // overflow. In base 10, 922337203685477580 may still take a 7 but not an 8. The lowest int64
    // is refused as well.
    if (value > (static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - d) / base) return std::nullopt;
    value = value * base + d;
  }
  const auto signedValue = static_cast<std::int64_t>(value);
  return negative ? -signedValue : signedValue;
}

// The contains test has to come before the const operator[], which must not be used with a missing
// key.
bool isPresent(const RegistryValueState& state) {
  return state.is_object() && state.contains("exists") && state["exists"] == true;
}

}  // namespace

RegistryValueState absentRegistryValue() { return RegistryValueState{{"exists", false}}; }

RegistryValueState registryValue(std::string_view type, std::string_view data) {
  return RegistryValueState{{"exists", true}, {"type", std::string(type)}, {"data", std::string(data)}};
}

// The count is in 16-bit units, so the caller must supply 2 * units readable bytes.
std::string utf16LeToUtf8(const std::uint8_t* bytes, std::size_t units) {
  std::string out;
  out.reserve(units);
  for (std::size_t i = 0; i < units; ++i) {
    const char16_t u = static_cast<char16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
    // The i + 1 < units test keeps the read of the second half inside the buffer when the text
    // ends in a high surrogate.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      const char16_t low = static_cast<char16_t>(bytes[2 * i + 2] | bytes[2 * i + 3] << 8);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600; the extra ++i skips the low
        // half just used.
        appendUtf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    appendUtf8(out, (u >= 0xD800 && u <= 0xDFFF) ? 0xFFFD : u);
  }
  return out;
}

std::vector<std::uint8_t> utf8ToUtf16LeWithNul(std::string_view text) {
  // The decoding loop trusts each lead byte for the length and does not check the bytes that
  // follow, so it depends on this step for well-formed input.
  const std::string valid = toValidUtf8(text);
  std::vector<std::uint8_t> out;
  auto unit = [&](char16_t u) {
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  };
  for (std::size_t i = 0; i < valid.size();) {
    const auto b = static_cast<unsigned char>(valid[i]);
    char32_t cp;
    int len;
    if (b < 0x80) cp = b, len = 1;
    else if (b < 0xE0) cp = b & 0x1F, len = 2;
    else if (b < 0xF0) cp = b & 0x0F, len = 3;
    else cp = b & 0x07, len = 4;
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
    i += len;
    if (cp >= 0x10000) {
      // The reverse of the joining in utf16LeToUtf8: 0x1F600 leaves 0xF600, whose upper bits give
      // D83D and whose lower ten bits give DE00.
      cp -= 0x10000;
      unit(static_cast<char16_t>(0xD800 + (cp >> 10)));
      unit(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      unit(static_cast<char16_t>(cp));
    }
  }
  unit(0);
  return out;
}

// An odd last byte is ignored by the division. Only trailing NUL units go; one in the middle of
// the text is kept.
std::optional<std::string> RawRegistryValue::asText() const {
  if (type != kRegSz && type != kRegExpandSz) return std::nullopt;
  if (data.size() < 2) return std::string();
  std::size_t units = data.size() / 2;
  while (units > 0 && data[2 * units - 2] == 0 && data[2 * units - 1] == 0) --units;
  return utf16LeToUtf8(data.data(), units);
}

std::optional<std::uint32_t> RawRegistryValue::asDword() const {
  if (type != kRegDword || data.size() != 4) return std::nullopt;
  // Each byte is widened before its shift, so the top byte does not land in the sign bit of an
  // int. 01 02 00 00 reads as 0x201.
  return static_cast<std::uint32_t>(data[0]) | static_cast<std::uint32_t>(data[1]) << 8 |
         static_cast<std::uint32_t>(data[2]) << 16 | static_cast<std::uint32_t>(data[3]) << 24;
}

std::optional<std::int64_t> parseDwordText(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  const std::string_view value = trimView(*text);
  if (value.empty()) return std::nullopt;
  if (value.size() >= 2 && value[0] == '0' && (value[1] == 'x' || value[1] == 'X'))
    return parseDigits(value.substr(2), 16);
  return parseDigits(value, 10);
}

// Goes through text so that a number and its string form give the same result.
std::optional<std::int64_t> parseDwordData(const nlohmann::ordered_json& data) {
  const auto text = toStringOrNull(data);
  if (!text) return std::nullopt;
  return parseDwordText(std::string_view(*text));
}

// Both the type and the "0x" prefix are matched with case: "0x1f" becomes "31", while data already
// in decimal passes through.
std::string regExeDwordData(std::string_view type, std::string_view data) {
  if (type == "REG_DWORD" && data.substr(0, 2) == "0x") {
    const auto value = parseDigits(data.substr(2), 16);
    return value ? std::to_string(*value) : std::string("0");
  }
  return std::string(data);
}

// An entry that is not an object counts as absent, so callers get an object back whatever the set
// holds.
RegistryValueState registryValueEntry(const RegistryValueSet& values, std::string_view name) {
  if (values.is_object()) {
    const auto it = values.find(std::string(name));
    if (it != values.end() && it->is_object()) return *it;
  }
  return absentRegistryValue();
}

// Absent, without data and blank all give the empty string; a caller that must tell them apart
// needs registryValueEntry.
std::string registryValueText(const RegistryValueSet& values, std::string_view name) {
  const RegistryValueState entry = registryValueEntry(values, name);
  if (!isPresent(entry)) return {};
  const auto text = toStringOrNull(valueAt(entry, "data"));
  return text ? trimmed(*text) : std::string();
}

bool registryValueEquals(const RegistryValueState& a, const RegistryValueState& b) {
  if (!a.is_object() || !b.is_object()) return false;
  if (valueAt(a, "exists") != valueAt(b, "exists")) return false;
  // Both sides agree on "exists" by now, so two absent values are equal whatever other members
  // they carry.
  if (valueAt(a, "exists") != true) return true;
  if (valueAt(a, "type") != valueAt(b, "type")) return false;
  // Compared as numbers because a reg.exe listing gives "0x1" where registryImageOfRecord writes
  // "1".
  if (valueAt(a, "type") == "REG_DWORD") return parseDwordData(valueAt(a, "data")) == parseDwordData(valueAt(b, "data"));
  return valueAt(a, "data") == valueAt(b, "data");
}

// Server and bypass are stored even when empty or when the proxy is off. Only AutoConfigURL can be
// absent, and it is whenever its flag is clear, even if the record still has a URL.
RegistryValueSet registryImageOfRecord(const WinInetProxyRecord& record) {
  RegistryValueSet image = RegistryValueSet::object();
  image[std::string(kProxyEnable)] = registryValue("REG_DWORD", (record.flags & kProxyTypeProxy) ? "1" : "0");
  image[std::string(kProxyServer)] = registryValue("REG_SZ", record.server);
  image[std::string(kProxyOverride)] = registryValue("REG_SZ", record.bypass);
  image[std::string(kAutoConfigUrl)] =
      (record.flags & kProxyTypeAutoProxyUrl) ? registryValue("REG_SZ", record.autoUrl) : absentRegistryValue();
  image[std::string(kAutoDetect)] = registryValue("REG_DWORD", (record.flags & kProxyTypeAutoDetect) ? "1" : "0");
  return image;
}

WinInetProxyRecord recordFromRegistryValues(const RegistryValueSet& values) {
  WinInetProxyRecord record;
  record.server = registryValueText(values, kProxyServer);
  record.bypass = registryValueText(values, kProxyOverride);
  record.autoUrl = registryValueText(values, kAutoConfigUrl);
  const auto enable = parseDwordText(registryValueText(values, kProxyEnable));
  // The direct flag is set in either case, and the proxy flag needs both an enable value of 1 and
  // a server. ProxyEnable "0x1" without ProxyServer therefore gives direct only. An unparsable
  // enable value is none, which does not equal 1.
  record.flags = (enable == 1 && !record.server.empty()) ? (kProxyTypeDirect | kProxyTypeProxy) : kProxyTypeDirect;
  if (!record.autoUrl.empty()) record.flags |= kProxyTypeAutoProxyUrl;
  if (parseDwordText(registryValueText(values, kAutoDetect)) == 1) record.flags |= kProxyTypeAutoDetect;
  return record;
}

std::string snapshotProxyServer(const RegistryValueSet& values) {
  if (!values.is_object()) return {};
  const auto it = values.find(std::string(kProxyServer));
  if (it == values.end() || !isPresent(*it)) return {};
  const auto text = toStringOrNull(valueAt(*it, "data"));
  return text ? trimmed(*text) : std::string();
}

bool snapshotTargetsOwnedPort(const RegistryValueSet& values, int httpPort, int socksPort) {
  const std::string server = snapshotProxyServer(values);
  return !server.empty() && proxyServerTargetsOwnedPort(server, httpPort, socksPort);
}

// Automatic configuration values stay as they were; only the three manual proxy values are edited.
// The ownership test reads the untouched input, and a set that is not ours comes back as a plain
// copy.
RegistryValueSet sanitiseWindowsSnapshot(const RegistryValueSet& values, int httpPort,
                                         const std::vector<std::string>& apiBaseUrls, int socksPort) {
  RegistryValueSet copy = values;
  if (!snapshotTargetsOwnedPort(values, httpPort, socksPort)) return copy;
  copy[std::string(kProxyEnable)] = registryValue("REG_DWORD", "0");
  copy[std::string(kProxyServer)] = absentRegistryValue();
  // Looked up only after the two assignments above: ordered_json stores members in a vector, so
  // adding a missing one could invalidate an earlier iterator.
  auto override = copy.find(std::string(kProxyOverride));
  if (override != copy.end() && isPresent(*override))
    (*override)["data"] = stripOwnedBypass(registryValueText(values, kProxyOverride), apiBaseUrls);
  return copy;
}

std::vector<WinInetProxyRecord> snapshotConnectionRecords(const nlohmann::ordered_json& snapshot) {
  std::vector<WinInetProxyRecord> records;
  const auto& connections = valueAt(snapshot, "connections");
  // A "connections" array is used even when empty and then gives no records; the legacy values
  // count only when there is no such array.
  if (connections.is_array()) {
    for (const auto& element : connections) records.push_back(WinInetProxyRecord::fromJson(element));
    return records;
  }
  records.push_back(recordFromRegistryValues(snapshot));
  return records;
}

WinInetProxyRecord snapshotFormOfRecord(const WinInetProxyRecord& live, int httpPort, int socksPort) {
  return recordTargetsOwnedPort(live, httpPort, socksPort) ? releasedRecord(live) : live;
}

// The bypass list handed on is built from bypassSource, so live.bypass is not what gets merged.
WinInetProxyRecord appliedFormOfRecord(const WinInetProxyRecord& live, int httpPort, std::string_view bypassSource,
                                       const std::vector<std::string>& apiBaseUrls) {
  return appliedRecord(live, httpPort, mergeProxyBypass(bypassSource, apiBaseUrls));
}

}  // namespace kq
