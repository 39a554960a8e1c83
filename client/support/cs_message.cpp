/*
 * Turns the support chat's JSON into CsMessage and CsHistoryPage values and a message back into
 * JSON. The readers share present(), which treats an absent key and a null one alike, and textAt()
 * and integerPart(), which throw FormatException naming the key. A page is read by reading its
 * messages one after another, so one bad message stops the whole page. csSentSeq() is the lenient
 * exception and falls back to 0.
 */
#include "client/support/cs_message.h"

#include <QtCore/QDateTime>

#include <cmath>
#include <utility>

#include "client/foundation/errors/platform_exceptions.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

// The result points into `object`, so it must not be used after that object changes or goes away.
const Json* present(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

std::optional<std::string> textAt(const Json& object, const char* key) {
  const Json* value = present(object, key);
  if (!value) return std::nullopt;
  if (!value->is_string()) throw FormatException(std::string("chat field \"") + key + "\" is not a text");
  return value->get<std::string>();
}

// A JSON number cut to its integer part; a non-finite or out-of-range one is malformed.
std::int64_t integerPart(const Json& value, const char* key) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto wide = value.get<std::uint64_t>();
    if (wide > static_cast<std::uint64_t>(INT64_MAX)) throw FormatException(std::string("chat field \"") + key + "\" out of range");
    return static_cast<std::int64_t>(wide);
  }
  // Cuts toward zero: 7.9 gives 7 and -2.5 gives -2, not -3.
  const double number = std::trunc(value.get<double>());
  // The limits lie just inside the signed 64-bit range (about 9.22e18 either way), because
  // converting a double outside it to an integer is undefined behaviour; 1e300 throws here.
  if (!std::isfinite(number) || number < -9.2e18 || number > 9.2e18)
    throw FormatException(std::string("chat field \"") + key + "\" out of range");
  return static_cast<std::int64_t>(number);
}

}  // namespace

CsMessage CsMessage::fromJson(const Json& value) {
  if (!value.is_object()) throw FormatException("chat message is not an object");
  CsMessage message;
  if (const Json* seq = present(value, "seq")) {
    // Without this check a text would reach get<double>() and raise the JSON library's own
    // type_error instead of FormatException.
    if (!seq->is_number()) throw FormatException("chat field \"seq\" is not a number");
    message.seq = integerPart(*seq, "seq");
  }
  if (auto role = textAt(value, "role")) message.role = std::move(*role);
  if (auto type = textAt(value, "content_type")) message.content_type = std::move(*type);
  message.text = textAt(value, "text");
  if (auto created = textAt(value, "created_at")) message.created_at = std::move(*created);
  return message;
}

Json CsMessage::toJson() const {
  Json out = Json::object();
  out["seq"] = seq;
  out["role"] = role;
  out["content_type"] = content_type;
  // An explicit null keeps the key in the output, and fromJson() reads it back as no text.
  out["text"] = text ? Json(*text) : Json(nullptr);
  out["created_at"] = created_at;
  return out;
}

CsMessage CsMessage::localFailed(std::string contentType, std::optional<std::string> text,
                                 std::optional<std::string> image) {
  CsMessage message;
  message.role = "user";
  message.content_type = std::move(contentType);
  message.text = std::move(text);
  message.created_at = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toStdString();
  message.failed = true;
  message.localImage = std::move(image);
  return message;
}

CsHistoryPage CsHistoryPage::fromJson(const Json& data) {
  if (!data.is_object()) throw FormatException("chat history is not an object");
  CsHistoryPage page;
  if (auto status = textAt(data, "status")) page.status = std::move(*status);
  if (const Json* messages = present(data, "messages")) {
    if (!messages->is_array()) throw FormatException("chat field \"messages\" is not a list");
    page.messages.reserve(messages->size());
    for (const Json& item : *messages) page.messages.push_back(CsMessage::fromJson(item));
  }
  return page;
}

std::int64_t csSentSeq(const Json& data) {
  if (!data.is_object()) return 0;
  const Json* seq = present(data, "seq");
  if (!seq || !seq->is_number()) return 0;
  // A number beyond the range, such as 1e300, also counts as 0 rather than as an error.
  try {
    return integerPart(*seq, "seq");
  } catch (const FormatException&) {
    return 0;
  }
}

std::optional<std::string> csReplyText(const Json& data, const char* key) {
  if (!data.is_object()) throw FormatException("chat reply is not an object");
  return textAt(data, key);
}

}  // namespace kq
