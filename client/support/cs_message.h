#pragma once
// One chat message and one page of a session's history, as the panel sends them and as the chat
// cache keeps them. Reading is strict about types: a present key of another JSON type makes the
// whole page or cache file unreadable (FormatException), so a half-understood conversation is
// never shown or stored; absent and null keys take their defaults.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kq {

struct CsMessage {
  std::int64_t seq = 0;  // assigned by the server; 0 for a local message
  std::string role = "system";
  std::string content_type = "text";
  std::optional<std::string> text;
  std::string created_at;
  // Never serialised: a local message whose sending failed, and the bytes of such an image.
  bool failed = false;
  std::optional<std::string> localImage;

  static CsMessage fromJson(const nlohmann::ordered_json& value);
  // Exactly "seq", "role", "content_type", "text" (may be null) and "created_at".
  nlohmann::ordered_json toJson() const;

  // A failed local message of the user, stamped with the current UTC time.
  static CsMessage localFailed(std::string contentType, std::optional<std::string> text,
                               std::optional<std::string> image);
  bool isUser() const { return role == "user"; }
  bool isImage() const { return content_type == "image"; }
};

struct CsHistoryPage {
  std::string status = "open";
  std::vector<CsMessage> messages;

  // From the data map of a "cs.history" answer.
  static CsHistoryPage fromJson(const nlohmann::ordered_json& data);
};

// The seq of a "cs.send" or "cs.send_image" answer: its integer part when it is a number, else 0
// (informative only: the message itself arrives with the next poll).
std::int64_t csSentSeq(const nlohmann::ordered_json& data);

// A text reply key: nullopt when absent or null, FormatException for another type.
std::optional<std::string> csReplyText(const nlohmann::ordered_json& data, const char* key);

}  // namespace kq
