#pragma once
// The one redactor of texts that leave the code that produced them (log lines, event details,
// error details): URLs, bearer tokens, secret values, e-mail and IP addresses, host names, ports
// and the user name inside home paths become fixed markers. Stateless; the patterns are compiled
// once per process and shared. Thread-safe.
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kq {

class LogRedactor {
 public:
  // Maps a lower-cased host name to the text that stands for it, or none.
  using HostLabel = std::function<std::optional<std::string>(const std::string& host)>;

  static std::string redact(std::string_view text, const HostLabel& hostLabel = {});
  // The failure's text form (errorText), redacted.
  static std::string redact(const std::exception& error, const HostLabel& hostLabel = {});
  static std::string redact(const std::exception_ptr& error, const HostLabel& hostLabel = {});
  // A document's texts at any depth, each redacted and then given to `after` when set; keys and
  // other values as they are. Nesting beyond 16 levels is not kept (null).
  static nlohmann::ordered_json redactTexts(const nlohmann::ordered_json& value,
                                            const std::function<std::string(std::string)>& after = {});
};

// RFC 4291 text form: eight groups, or fewer with one "::", optionally ending in a dotted IPv4
// address. No zone.
bool isIpv6Literal(std::string_view text);

}  // namespace kq
