/*
 * Drives a desktop sign-in by QR code, journaled in secure storage with one entry per airport and
 * device, so a restarted client returns to the same session under the same operation ids.
 * createSession() reserves an init operation, then sends it or reuses a polled session, and
 * commits the result; queryStatus() needs that committed entry, adds a status operation and polls;
 * clearCompleted() removes the entry after sign-in. Journal steps run on one process-wide queue,
 * and records_ caches reserved operations. The binding taken at the start is rechecked between
 * steps, so a changed device, login, airport or configuration stops the flow.
 */
#include "client/account/desktop_qr_login_service.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <regex>
#include <vector>

#include "client/foundation/async/serial_queue.h"
#include "client/foundation/classify/request_ids.h"
#include "client/foundation/errors/network_exceptions.h"
#include "client/foundation/errors/panel_exceptions.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/text/byte_text.h"
#include "client/foundation/text/iso_time.h"
#include "client/foundation/text/strings.h"
#include "client/net/local_iso_time.h"
#include "client/panel/airport_service.h"
#include "client/panel/client_mutation_catalogue.h"
#include "client/panel/encrypted_http_client.h"
#include "client/panel/provider_selection.h"
#include "client/secure_storage/crypto_service.h"
#include "client/secure_storage/identity_storage.h"
#include "client/secure_storage/secure_storage.h"

namespace kq {

namespace {

using json = nlohmann::ordered_json;

// Joins the parts of a records_ key. Without a separator, airport "a" with device "bc" and airport
// "ab" with device "c" would share one key.
constexpr char kUnit = '\x1f';
const char* const kMalformed = "desktop QR operation journal malformed";
const char* const kCommitUnconfirmed = "desktop QR operation journal commit unconfirmed";
const char* const kClearUnconfirmed = "desktop QR operation journal clear unconfirmed";
const char* const kWinnerChanged = "desktop QR operation journal winner changed";
const char* const kSessionMissing = "desktop QR operation journal session missing";
const char* const kInitPrefix = "生成登录二维码失败";
const char* const kStatusPrefix = "查询桌面登录状态失败";

// One chain for every service of the process: journal steps never interleave.
SerialQueue& journalChain() {
  // A step must not await another queued step from inside itself: the inner one could not start
  // until the outer one had ended. That is why the steps call readJournal and writeJournal
  // directly.
  static SerialQueue chain;
  return chain;
}

// The shape required of both the session id and the channel secret: 32 to 128 URL-safe characters,
// so a text of 31 is refused.
bool isSecretText(const std::string& text) {
  static const std::regex pattern("^[A-Za-z0-9_-]{32,128}$");
  return std::regex_match(text, pattern);
}

// An absent member, one of another type and a blank string all come back as "", so callers have
// one failure case to test: {"sid": 5} reads the same as {}.
std::string textMember(const json& object, const char* name) {
  const auto found = object.find(name);
  return found != object.end() && found->is_string() ? trimmed(found->get<std::string>()) : std::string();
}

bool nonEmptyText(const json& entry, const char* key) {
  const auto found = entry.find(key);
  return found != entry.end() && found->is_string() && !found->get_ref<const std::string&>().empty();
}

bool integerMember(const json& entry, const char* key) {
  const auto found = entry.find(key);
  return found != entry.end() && found->is_number_integer();
}

// The entry rules of the journal; anything else leaves the (airport, device) pair stuck until a
// person looks, rather than being silently repaired.
bool validEntry(const json& entry, const std::string& airportId, const std::string& deviceId) {
  // The key set is closed: an entry with any other key is invalid. A new journal field has to be
  // added here as well, or commitSession refuses to write it and entryOf throws on reading it.
  static const std::array<std::string_view, 11> kKeys = {
      "airport_id", "device_id", "init_id",        "init_created_at", "middleware_url",   "sid",
      "qr_content", "channel_secret", "expires_at", "status_id",       "status_created_at"};
  if (!entry.is_object()) return false;
  for (const auto& [key, value] : entry.items())
    if (std::find(kKeys.begin(), kKeys.end(), key) == kKeys.end()) return false;
  if (!nonEmptyText(entry, "airport_id") || entry["airport_id"] != airportId) return false;
  if (!nonEmptyText(entry, "device_id") || entry["device_id"] != deviceId) return false;
  if (!nonEmptyText(entry, "init_id") || !integerMember(entry, "init_created_at")) return false;
  if (entry.contains("middleware_url") && !nonEmptyText(entry, "middleware_url")) return false;
  // The four session fields come together or not at all. An entry with just "sid" and "qr_content"
  // counts 2 and is refused, so code that finds a sid may rely on the other three.
  int session = 0;
  for (const char* key : {"sid", "qr_content", "channel_secret", "expires_at"}) {
    if (entry.contains(key)) {
      if (!nonEmptyText(entry, key)) return false;
      ++session;
    }
  }
  if (session != 0 && session != 4) return false;
  const bool statusId = entry.contains("status_id");
  const bool statusAt = entry.contains("status_created_at");
  if (statusId != statusAt) return false;
  // A status operation belongs to a QR session, so its id and time are valid only when the four
  // session fields are there too.
  if (statusId && (!nonEmptyText(entry, "status_id") || !integerMember(entry, "status_created_at") || session == 0))
    return false;
  return true;
}

struct JournalRead {
  std::optional<json> document;  // as stored, for the compare-and-set
  json journal;                  // the document, or {} for none
};

QCoro::Task<JournalRead> readJournal(SecureStorage& store) {
  JournalRead read;
  read.document = co_await readIdentitySlotDocument(store, kDesktopQrJournalSlot);
  read.journal = read.document ? *read.document : json::object();
  co_return read;
}

// Gives nothing for an absent entry and throws for a malformed one, so no journal step can
// overwrite or erase an entry that breaks the rules. Entries of other airports and devices are not
// checked here.
std::optional<json> entryOf(const json& journal, const std::string& airportId, const std::string& deviceId) {
  const auto found = journal.find(scopedEntryKey(airportId, deviceId));
  if (found == journal.end()) return std::nullopt;
  if (!validEntry(*found, airportId, deviceId)) throw StateError(kMalformed);
  return *found;
}

// Writes the whole journal unless another writer moved it since `read`; an empty journal leaves
// no record behind.
QCoro::Task<bool> writeJournal(SecureStorage& store, const JournalRead& read, json journal) {
  std::optional<json> next;
  if (!journal.empty()) next = std::move(journal);
  co_return co_await store.writeIdentitySlot(kDesktopQrJournalSlot, std::move(next), true, read.document);
}

// Needs an entry that holds both members, as validEntry ensures: operator[] on a const json must
// not be given an absent key.
QrOperationRecord initRecordOf(const json& entry) {
  return {entry["init_id"].get<std::string>(), entry["init_created_at"].get<std::int64_t>()};
}

// Testing "status_id" alone is enough, because validEntry refuses an entry that has the id without
// its time.
std::optional<QrOperationRecord> statusRecordOf(const json& entry) {
  if (!entry.contains("status_id")) return std::nullopt;
  return QrOperationRecord{entry["status_id"].get<std::string>(), entry["status_created_at"].get<std::int64_t>()};
}

// --- the QR text ---

bool isHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Characters a URI may hold as they stand (RFC 3986 unreserved, reserved and "%").
bool isUriChar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(c) != std::string_view::npos;
}

// Decodes as a query does: "%41" becomes "A" and "+" a space. A "%" without two hex digits after
// it, as in "%4", makes the whole text invalid.
std::optional<std::string> percentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      if (i + 2 >= text.size() || !isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2])) return std::nullopt;
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i] == '+' ? ' ' : text[i];
    }
  }
  return out;
}

}  // namespace

// The two outcomes of a rejected key share one exception type and differ only in their message,
// which mapError picks. The same constant has to be used in both places.
bool qrKeyRevalidated(const DesktopQrKeyError& error) { return error.message() == kQrKeyRevalidatedMessage; }

bool isBoundQrContent(const std::string& text, const std::string& sid, const std::string& airportId,
                      const std::string& channelSecret) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), isUriChar)) return false;
  if (!channelSecret.empty() && text.find(channelSecret) != std::string::npos) return false;
  if (text.find('#') != std::string::npos) return false;  // a fragment, even an empty one

  const std::size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  // Lowercased before both checks, so "HTTPS" is refused just like "https".
  const std::string scheme = toLowerAscii(text.substr(0, colon));
  static const std::regex schemePattern("^[a-z][a-z0-9+.-]{0,63}$");
  static const std::array<std::string_view, 11> kRefused = {"data", "file",   "ftp", "http", "https", "javascript",
                                                            "mailto", "sms", "tel", "ws",   "wss"};
  if (!std::regex_match(scheme, schemePattern) ||
      std::find(kRefused.begin(), kRefused.end(), scheme) != kRefused.end())
    return false;

  std::string_view rest = std::string_view(text).substr(colon + 1);
  if (!rest.starts_with("//")) return false;  // no authority, so no host
  rest.remove_prefix(2);
  // A "#" was refused above, so only "/" or "?" can end the authority.
  const std::size_t authorityEnd = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, authorityEnd);
  // A ":" would start a port, an "@" end user information; "[" opens an address literal.
  if (authority.find_first_of(":@[]") != std::string_view::npos) return false;
  // Compared after decoding and lowercasing, so "Confirm%2DDesktop" counts as the same host.
  const std::optional<std::string> host = percentDecoded(authority);
  if (!host || toLowerAscii(*host) != "confirm-desktop") return false;
  if (authorityEnd == std::string_view::npos) return false;  // no query, so no "sid"
  if (rest[authorityEnd] == '/') return false;              // a path
  const std::string_view query = rest.substr(authorityEnd + 1);

  int sids = 0;
  int airports = 0;
  std::size_t start = 0;
  // With "sid=S&airport=A", 15 characters long, the first pair ends at 5 and the second runs from
  // 6 to 15, after which start is 16 and the loop ends. The "<=" lets start equal the size after a
  // trailing "&"; that empty pair is skipped.
  while (start <= query.size()) {
    const std::size_t end = std::min(query.find('&', start), query.size());
    const std::string_view pair = query.substr(start, end - start);
    start = end + 1;
    if (pair.empty()) continue;
    const std::size_t equals = pair.find('=');
    const std::optional<std::string> name = percentDecoded(pair.substr(0, equals));
    const std::optional<std::string> value =
        equals == std::string_view::npos ? std::optional<std::string>("") : percentDecoded(pair.substr(equals + 1));
    if (!name || !value) return false;
    // This name is refused in any letter case, while "sid" and "airport" must match exactly:
    // "SID=x" is merely an extra parameter and does not count as the session id.
    if (toLowerAscii(*name) == "channel_secret") return false;
    if (*name == "sid") {
      // A second "sid" is refused even when it repeats the right value, so two readers of the text
      // cannot pick different ones.
      if (++sids > 1 || *value != sid) return false;
    } else if (*name == "airport") {
      if (++airports > 1 || *value != airportId) return false;
    }
    // The search at the top saw the raw text only. A secret containing "-" written as "%2D" shows
    // up just here, after decoding.
    if (!channelSecret.empty() && value->find(channelSecret) != std::string::npos) return false;
  }
  return sids == 1 && airports == 1;
}

// The status word is compared trimmed and lowercased. A word outside the known set throws instead
// of becoming the unknown kind, which stands for the literal answer "unknown"; queryStatus then
// never reaches its clearing step and the journal entry stays.
DesktopQrLoginStatus readQrStatusAnswer(const json& data, const std::string& airportId) {
  const std::string word = toLowerAscii(textMember(data, "status"));
  DesktopQrLoginStatus status;
  if (word == "pending") return status;
  if (word == "confirmed") {
    static const std::regex tokenPattern("^[0-9a-f]{64}$");
    status.kind = DesktopQrLoginStatusKind::confirmed;
    status.sessionToken = textMember(data, "session_token");
    // A confirmation counts only with a token of 64 lowercase hex digits and the airport the
    // session was made for. An answer without "airport_id" reads as "" and fails here too.
    if (!std::regex_match(status.sessionToken, tokenPattern) || textMember(data, "airport_id") != airportId)
      throw DesktopQrError("桌面登录确认与当前机场不匹配");
    if (const auto info = data.find("user_info"); info != data.end() && info->is_object()) status.userInfo = *info;
    return status;
  }
  static const std::array<std::pair<std::string_view, DesktopQrLoginStatusKind>, 4> kTerminal = {{
      {"consumed", DesktopQrLoginStatusKind::consumed},
      {"expired", DesktopQrLoginStatusKind::expired},
      {"unknown", DesktopQrLoginStatusKind::unknown},
      {"not_found", DesktopQrLoginStatusKind::notFound},
  }};
  for (const auto& [name, kind] : kTerminal) {
    if (word == name) {
      status.kind = kind;
      return status;
    }
  }
  throw DesktopQrError("未知的桌面登录状态: " + word);
}

// HMAC-SHA256 in hex, keyed with the bytes of the channel secret, over sid and time: sid "abc" at
// 1700000000 signs "abc:1700000000". The request must carry the same ts that was signed.
std::string qrStatusSignature(const std::string& channelSecret, const std::string& sid, std::int64_t ts) {
  const Bytes key(channelSecret.begin(), channelSecret.end());
  return hexEncode(CryptoService::hmacSha256(key, sid + ":" + std::to_string(ts)));
}

DesktopQrLoginService::DesktopQrLoginService(DesktopQrLoginServiceParts parts, QrLoginDependencies dependencies)
    : parts_(std::move(parts)), deps_(std::move(dependencies)) {}

// Whole seconds since the epoch, fractions dropped. Journaled creation times and request times are
// in this unit.
std::int64_t DesktopQrLoginService::nowSeconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(parts_.clock.now().time_since_epoch()).count();
}

// --- binding ---

QCoro::Task<DesktopQrBinding> DesktopQrLoginService::bind(std::string airportId) {
  // The device id is awaited first and both generations are read after it, so no suspension
  // separates the two readings.
  const std::string deviceId = trimmed(co_await deps_.getDeviceId());
  if (deviceId.empty()) throw DesktopQrError("设备编号获取失败");
  co_return DesktopQrBinding{airportId, deviceId, parts_.loginGeneration(), parts_.airport.configGeneration()};
}

// Throws when the present state no longer matches the binding. Device id and configuration
// generation count at every strength; the airport counts for full and completion, the login
// generation for full and session. With a binding of login generation 4 and a current one of 5,
// full throws while completion still passes.
QCoro::Task<void> DesktopQrLoginService::checkBinding(DesktopQrBinding binding, QrBindingStrength strength) {
  if (binding.deviceId.empty() || binding.loginGeneration < 0 || binding.configGeneration < 0)
    throw DesktopQrBindingChanged(kQrBindingChangedMessage);
  // This is the one suspension in the check. The values compared below are read after it, so they
  // describe a single moment.
  const std::string deviceId = trimmed(co_await deps_.getDeviceId());
  const bool airport = strength == QrBindingStrength::full || strength == QrBindingStrength::completion;
  const bool login = strength == QrBindingStrength::full || strength == QrBindingStrength::session;
  if (deviceId != binding.deviceId || parts_.airport.configGeneration() != binding.configGeneration ||
      (airport && parts_.airport.airportId() != binding.airportId) ||
      (login && parts_.loginGeneration() != binding.loginGeneration))
    throw DesktopQrBindingChanged(kQrBindingChangedMessage);
}

QCoro::Task<bool> DesktopQrLoginService::isBindingValid(DesktopQrBinding binding) {
  try {
    // Only a changed binding becomes false. Another failure, such as one while fetching the device
    // id, goes on to the caller.
    co_await checkBinding(std::move(binding), QrBindingStrength::full);
  } catch (const DesktopQrBindingChanged&) {
    co_return false;
  }
  co_return true;
}

// --- journal steps ---

QCoro::Task<QrOperationRecord> DesktopQrLoginService::reserveInitOperation(std::string airportId,
                                                                           std::string deviceId) {
  // The ids are captured by copy because the step runs when the queue reaches it. It returns the
  // journaled init operation, or writes a new one first; the request goes out afterwards, so a
  // client killed in between finds the id again.
  auto step = [this, airportId, deviceId]() -> QCoro::Task<QrOperationRecord> {
    SecureStorage& store = parts_.store;
    const JournalRead read = co_await readJournal(store);
    const std::optional<json> entry = entryOf(read.journal, airportId, deviceId);
    const std::string key = airportId + kUnit + deviceId;
    const auto cached = records_.find(key);
    // The cache is trusted only while the journal holds the same record. If another writer
    // replaced or removed the entry, the cached record is dropped and the journal decides.
    if (cached != records_.end() && entry && initRecordOf(*entry) == cached->second) co_return cached->second;
    records_.erase(key);
    if (entry) {
      // An interrupted qr.init goes out again under its first id and time.
      const QrOperationRecord record = initRecordOf(*entry);
      records_[key] = record;
      co_return record;
    }
    const QrOperationRecord record{newTraceId(), nowSeconds()};
    json journal = read.journal;
    journal[scopedEntryKey(airportId, deviceId)] = json{
        {"airport_id", airportId}, {"device_id", deviceId}, {"init_id", record.id}, {"init_created_at", record.createdAt}};
    const bool written = co_await writeJournal(store, read, std::move(journal));
    const std::optional<json> back = entryOf((co_await readJournal(store)).journal, airportId, deviceId);
    // Both the write result and the entry read back must agree. Otherwise the request could go out
    // under an id that a restart would not find.
    if (!written || !back || initRecordOf(*back) != record) throw StateError(kCommitUnconfirmed);
    records_[key] = record;
    co_return record;
  };
  co_return co_await journalChain().enqueue(std::move(step));
}

QCoro::Task<std::optional<json>> DesktopQrLoginService::readEntry(std::string airportId, std::string deviceId) {
  // Reads through the queue, so it sees the journal between steps and not halfway through one. The
  // result is empty if the pair has no entry.
  auto step = [this, airportId, deviceId]() -> QCoro::Task<std::optional<json>> {
    const JournalRead read = co_await readJournal(parts_.store);
    co_return entryOf(read.journal, airportId, deviceId);
  };
  co_return co_await journalChain().enqueue(std::move(step));
}

QCoro::Task<void> DesktopQrLoginService::confirmInitWinner(std::string airportId, std::string deviceId,
                                                           QrOperationRecord record) {
  // Called right before qr.init is sent: if the journal has since taken another init operation for
  // this pair, or none, this one must not go out.
  auto step = [this, airportId, deviceId, record]() -> QCoro::Task<void> {
    const JournalRead read = co_await readJournal(parts_.store);
    const std::optional<json> entry = entryOf(read.journal, airportId, deviceId);
    if (!entry || initRecordOf(*entry) != record) throw StateError(kWinnerChanged);
  };
  co_await journalChain().enqueue(std::move(step));
}

QCoro::Task<void> DesktopQrLoginService::commitSession(std::string airportId, std::string deviceId, json newEntry) {
  auto step = [this, airportId, deviceId, newEntry]() -> QCoro::Task<void> {
    SecureStorage& store = parts_.store;
    const JournalRead read = co_await readJournal(store);
    const std::optional<json> stored = entryOf(read.journal, airportId, deviceId);
    // A session may be stored only under the init operation that produced it. If the entry is gone
    // or carries another init id or time, the answer belongs to a replaced attempt.
    if (!stored || initRecordOf(*stored) != initRecordOf(newEntry)) throw StateError(kWinnerChanged);
    json merged = *stored;
    // New values win, and members found only in the stored entry stay, such as the status
    // operation of the same session.
    for (const auto& [key, value] : newEntry.items()) merged[key] = value;
    // A status operation belongs to one sid. Going from sid A to sid B drops it, so polls of B
    // reserve their own; on a first commit the stored sid reads as "" and there is nothing to
    // erase.
    if (stored->value("sid", "") != newEntry.value("sid", "")) {
      merged.erase("status_id");
      merged.erase("status_created_at");
    }
    // Checked before the write, so an entry that later reads would reject never reaches storage.
    if (!validEntry(newEntry, airportId, deviceId) || !validEntry(merged, airportId, deviceId))
      throw StateError(kMalformed);
    json journal = read.journal;
    journal[scopedEntryKey(airportId, deviceId)] = merged;
    const bool written = co_await writeJournal(store, read, std::move(journal));
    const std::optional<json> back = entryOf((co_await readJournal(store)).journal, airportId, deviceId);
    if (!written || !back || !jsonDeepEquals(*back, merged)) throw StateError(kCommitUnconfirmed);
  };
  co_await journalChain().enqueue(std::move(step));
}

QCoro::Task<QrOperationRecord> DesktopQrLoginService::reserveStatusOperation(std::string airportId,
                                                                             std::string deviceId, std::string sid) {
  auto step = [this, airportId, deviceId, sid]() -> QCoro::Task<QrOperationRecord> {
    SecureStorage& store = parts_.store;
    const JournalRead read = co_await readJournal(store);
    const std::optional<json> entry = entryOf(read.journal, airportId, deviceId);
    // Polling needs a committed session: this throws if the entry was cleared or now holds another
    // sid.
    if (!entry || entry->value("sid", "") != sid) throw StateError(kSessionMissing);
    const std::string key = std::string("status:") + airportId + kUnit + deviceId + kUnit + sid;
    const std::optional<QrOperationRecord> stored = statusRecordOf(*entry);
    const auto cached = records_.find(key);
    // Later polls in the same process end here without a write. The first poll after a restart has
    // an empty cache, so it takes the stored id, writes the entry again with the same values and
    // fills the cache.
    if (cached != records_.end() && stored == cached->second) co_return cached->second;
    records_.erase(key);
    // All polls of one session share one operation, also across restarts.
    const QrOperationRecord record = stored ? *stored : QrOperationRecord{newTraceId(), nowSeconds()};
    json updated = *entry;
    updated["airport_id"] = airportId;
    updated["device_id"] = deviceId;
    updated["status_id"] = record.id;
    updated["status_created_at"] = record.createdAt;
    json journal = read.journal;
    journal[scopedEntryKey(airportId, deviceId)] = updated;
    const bool written = co_await writeJournal(store, read, std::move(journal));
    const std::optional<json> back = entryOf((co_await readJournal(store)).journal, airportId, deviceId);
    // The sid is compared as well as the status record, so the confirmed operation is known to sit
    // on the session about to be polled.
    if (!written || !back || statusRecordOf(*back) != record || back->value("sid", "") != sid)
      throw StateError(kCommitUnconfirmed);
    records_[key] = record;
    co_return record;
  };
  co_return co_await journalChain().enqueue(std::move(step));
}

QCoro::Task<void> DesktopQrLoginService::clearEntry(std::string airportId, std::string deviceId,
                                                    std::optional<std::string> sid, std::optional<std::string> initId,
                                                    std::optional<std::string> statusId) {
  // Each given id must match the stored entry, and an absent one is not compared. A mismatch
  // returns quietly: a late answer for an old session must not remove the entry of a newer one.
  auto step = [this, airportId, deviceId, sid, initId, statusId]() -> QCoro::Task<void> {
    SecureStorage& store = parts_.store;
    const JournalRead read = co_await readJournal(store);
    const std::optional<json> entry = entryOf(read.journal, airportId, deviceId);
    if (!entry) co_return;
    if ((sid && entry->value("sid", "") != *sid) || (initId && entry->value("init_id", "") != *initId) ||
        (statusId && entry->value("status_id", "") != *statusId))
      co_return;
    json journal = read.journal;
    // Only this pair's entry goes; those of other airports and devices are written back unchanged.
    journal.erase(scopedEntryKey(airportId, deviceId));
    const bool written = co_await writeJournal(store, read, std::move(journal));
    const JournalRead back = co_await readJournal(store);
    if (!written || back.journal.contains(scopedEntryKey(airportId, deviceId))) throw StateError(kClearUnconfirmed);
    // The cache is cleaned after the removal is confirmed. The init record has exactly this key,
    // while status records are found by prefix, whatever their sid; the closing separator keeps
    // device "d1" from matching "d10".
    const std::string scope = airportId + kUnit + deviceId;
    const std::string statusScope = "status:" + scope + kUnit;
    std::erase_if(records_, [&](const auto& item) {
      return item.first == scope || item.first.starts_with(statusScope);
    });
  };
  co_await journalChain().enqueue(std::move(step));
}

// --- requests ---

QCoro::Task<void> DesktopQrLoginService::checkRouteAdvertised(std::string action, DesktopQrBinding binding) {
  // Two gates stand before a request. The client's own catalogue must list the action as a
  // pre-login effect on this path, and the provider selection must decide for "use_v3" and allow
  // the action. An unknown action gives a null entry and fails at the first gate.
  const ClientMutationCatalogueEntry* entry = ClientMutationCatalogue::lookup(action);
  bool advertised = entry && entry->route == ClientMutationRoute::preAuth &&
                    entry->effect == ClientMutationEffect::effect && entry->path() == kPreAuthPath;
  if (advertised) {
    const auto& config = parts_.airport.config();
    std::optional<json> contract = config ? config->providerV3Contract : std::nullopt;
    try {
      const json selection = co_await resolveProviderSelection(parts_.core, parts_.clock, std::move(contract),
                                                               binding.airportId, binding.deviceId);
      advertised = selection.value("decision", "") == "use_v3" && ProviderSelection::allowsV3Mutation(action, &selection);
    } catch (const ProviderV3ContractIncompatibility&) {
      // An incompatible contract counts as not advertised. Other errors from the selection leave
      // this method and are mapped by sendInit or sendStatus.
      advertised = false;
    }
  }
  if (!advertised) throw DesktopQrError("QR V3 动作未被当前 Core 广告");
}

QCoro::Task<json> DesktopQrLoginService::post(std::string action, json params, DesktopQrBinding binding,
                                              QrOperationRecord record, std::int64_t ts) {
  // The operation's id and creation time go into the body and, below, into the headers. They must
  // stay equal, and a retry repeats both, since the record comes from the journal.
  json body{{"v", 2}, {"a", action}, {"p", std::move(params)}, {"s", nullptr}, {"t", ts},
            {"o", {{"id", record.id}, {"created_at", record.createdAt}}}};
  PanelQueryOptions options;
  // Key refresh is switched off for this request; a rejected key is handled in mapError, which
  // calls refreshKey() itself.
  options.allowKeyRefresh = false;
  options.expectedDeviceId = binding.deviceId;
  options.extraHeaders = {{"idempotency-key", record.id},
                          {"x-client-operation-created-at", std::to_string(record.createdAt)}};
  ZuvavOroz& core = parts_.core;
  options.answerTextHook = [&core, action](const std::string& text) { validateV3ResponseStrict(core, action, text); };
  const json answer = co_await parts_.http.sendQuery(std::move(body), false, kPreAuthPath, binding.loginGeneration,
                                                     binding.airportId, std::move(options));
  // The login, airport or device may have changed while the request was out, and its answer must
  // not be used then.
  co_await checkBinding(binding, QrBindingStrength::full);
  const auto data = answer.find("d");
  // An answer without an object in "d" becomes {}. The callers reject that by themselves:
  // createSession finds no valid sid, and readQrStatusAnswer no known status word.
  co_return data != answer.end() && data->is_object() ? *data : json::object();
}

namespace {

bool isClearingCode(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const EncryptedHttpException& e) {
    // Only these two business codes make the senders drop the journaled operation, so that the
    // next attempt reserves a new one. After any other failure the entry stays and the retry goes
    // out under the same id.
    return e.isBusinessError() && (e.code() == 4090 || e.code() == 4100);
  } catch (...) {
  }
  return false;
}

}  // namespace

QCoro::Task<json> DesktopQrLoginService::sendInit(DesktopQrBinding binding, std::string deviceName,
                                                  std::string platform, QrOperationRecord record) {
  // The exception is kept and handled after the try block because co_await is not allowed inside a
  // catch handler.
  std::exception_ptr failure;
  try {
    co_await checkRouteAdvertised("qr.init", binding);
    // The order matters: the journal is confirmed first and the binding checked last, right before
    // the request, because each await before it leaves time for a change.
    co_await confirmInitWinner(binding.airportId, binding.deviceId, record);
    co_await checkBinding(binding, QrBindingStrength::full);
    json params{{"dn", deviceName.empty() ? "Linux PC" : deviceName}, {"pf", platform.empty() ? "linux" : platform}};
    co_return co_await post("qr.init", std::move(params), binding, record, nowSeconds());
  } catch (...) {
    failure = std::current_exception();
  }
  if (isClearingCode(failure)) {
    bool valid = false;
    try {
      // A failed check counts as not valid. The entry is then left alone, since it is no longer
      // certain that it belongs to the current state.
      valid = co_await isBindingValid(binding);
    } catch (...) {
    }
    // Limited to this init id, so an operation reserved in the meantime survives.
    if (valid) co_await clearEntry(binding.airportId, binding.deviceId, std::nullopt, record.id, std::nullopt);
  }
  std::rethrow_exception((co_await mapError(failure, kInitPrefix)).error);
}

QCoro::Task<json> DesktopQrLoginService::sendStatus(DesktopQrSession session, QrOperationRecord record) {
  const DesktopQrBinding binding = session.binding();
  std::exception_ptr failure;
  try {
    co_await checkRouteAdvertised("qr.status", binding);
    // One reading of the clock serves the signature, the "ts" parameter and the body's "t". A
    // second reading could fall in the next second and no longer match the signature.
    const std::int64_t ts = nowSeconds();
    const std::string sig = qrStatusSignature(session.channelSecret, session.sid, ts);
    co_await checkBinding(binding, QrBindingStrength::full);
    json params{{"sid", session.sid}, {"ts", std::to_string(ts)}, {"sig", sig}};
    co_return co_await post("qr.status", std::move(params), binding, record, ts);
  } catch (...) {
    failure = std::current_exception();
  }
  if (isClearingCode(failure)) {
    bool valid = false;
    try {
      valid = co_await isBindingValid(binding);
    } catch (...) {
    }
    // Sid and status id must both match, so a refused poll cannot clear a session that has
    // replaced this one.
    if (valid) co_await clearEntry(binding.airportId, binding.deviceId, session.sid, std::nullopt, record.id);
  }
  std::rethrow_exception((co_await mapError(failure, kStatusPrefix)).error);
}

// Turns a failure into the text shown to the user, with the prefix naming the action that failed.
// It returns the exception instead of throwing it, and the senders rethrow the result.
QCoro::Task<QrMappedError> DesktopQrLoginService::mapError(std::exception_ptr error, std::string prefix) {
  bool keyRejected = false;
  std::exception_ptr mapped;
  try {
    std::rethrow_exception(error);
  } catch (const EncryptedHttpException& e) {
    // Only noted here, because refreshing the key needs co_await, which a handler may not contain.
    // The mapped error is set further down.
    if (e.code() == 1001) keyRejected = true;
    else {
      const std::string text = toLowerAscii(e.toString());
      if (containsAny(text, {"status code: 502", "status code: 503", "http 502", "http 503"}))
        mapped = std::make_exception_ptr(DesktopQrError(prefix + "，服务暂时不可用，请稍后重试"));
      else
        mapped = std::make_exception_ptr(
            DesktopQrError(prefix + "，请稍后重试（错误码 " + std::to_string(e.code()) + "）"));
    }
  } catch (const DesktopQrError&) {
    // Already worded for the user, so it is passed on as the same object.
    mapped = error;
  } catch (const RhttpNetworkException& e) {
    mapped = std::make_exception_ptr(
        DesktopQrError(prefix + (e.transient() ? "，网络暂时不可用，请稍后重试" : "，请检查网络连接后重试")));
  } catch (const std::exception& e) {
    // The 502 and 503 cases are recognised by their text, so an AppException is searched through
    // its own toString() rather than what().
    const std::string text = toLowerAscii(dynamic_cast<const AppException*>(&e)
                                              ? dynamic_cast<const AppException*>(&e)->toString()
                                              : std::string(e.what()));
    if (containsAny(text, {"status code: 502", "status code: 503", "http 502", "http 503"}))
      mapped = std::make_exception_ptr(DesktopQrError(prefix + "，服务暂时不可用，请稍后重试"));
    else
      mapped = std::make_exception_ptr(DesktopQrError(prefix + "，请稍后重试"));
  } catch (...) {
    mapped = std::make_exception_ptr(DesktopQrError(prefix + "，请稍后重试"));
  }
  if (keyRejected) {
    // A refresh that throws counts as not revalidated, so the user still gets a key error and not
    // the refresh failure.
    bool revalidated = false;
    try {
      revalidated = co_await deps_.refreshKey();
    } catch (...) {
    }
    mapped = std::make_exception_ptr(DesktopQrKeyError(revalidated ? kQrKeyRevalidatedMessage : kQrKeyLostMessage));
  }
  // A replaced exception loses what was attached to the original, so the trace and request ids are
  // copied over. An error passed on unchanged still has them.
  if (mapped != error) {
    if (auto trace = attachedTraceId(error)) attachTraceIdToError(mapped, *trace);
    if (auto rid = attachedRequestId(error)) attachRequestIdToError(mapped, *rid);
  }
  co_return QrMappedError{mapped};
}

// --- the two actions ---

QCoro::Task<DesktopQrSession> DesktopQrLoginService::createSession(std::string airportIdText) {
  const std::string airportId = trimmed(airportIdText);
  if (airportId.empty()) throw DesktopQrError("机场编号不能为空");
  const DesktopQrBinding binding = co_await bind(airportId);
  const std::string deviceName = trimmed(co_await deps_.getDeviceName());
  const std::string platform = trimmed(deps_.platform());
  const std::string middlewareUrl = trimmed(deps_.middlewareUrl());
  if (middlewareUrl.empty()) throw DesktopQrError("中间件未配置，无法生成二维码");
  // The device name was awaited after the binding was taken, so the binding is checked again
  // before anything is journaled.
  co_await checkBinding(binding, QrBindingStrength::full);

  // From here on the pair has a journal entry. If a later step fails, the next call finds this
  // operation and repeats it under the same id.
  const QrOperationRecord initRecord = co_await reserveInitOperation(airportId, binding.deviceId);
  const std::optional<json> stored = co_await readEntry(airportId, binding.deviceId);
  co_await checkBinding(binding, QrBindingStrength::full);

  json answer;
  // Only a polled session is reused without a request. One that was recorded but never polled has
  // no "status_id" and goes through qr.init again under its first id.
  if (stored && stored->contains("status_id") && stored->contains("sid")) {
    // Already polled: the same QR session comes back, with a fresh countdown.
    answer = *stored;
    // This affects the countdown alone: the stored "expires_at" is part of the copied entry and
    // still sets the deadline that is journaled.
    answer["expires_in_seconds"] = kDefaultExpiresInSeconds;
  } else {
    answer = co_await sendInit(binding, deviceName, platform, initRecord);
  }
  co_await checkBinding(binding, QrBindingStrength::full);

  const std::string sid = textMember(answer, "sid");
  const std::string qrContent = textMember(answer, "qr_content");
  const std::string secret = textMember(answer, "channel_secret");
  std::int64_t expiresIn = kDefaultExpiresInSeconds;
  if (const auto found = answer.find("expires_in_seconds"); found != answer.end() && found->is_number()) {
    const double seconds = found->get<double>();
    // The bound keeps the cast to an integer defined. A value of 119.9 becomes 119, and one of
    // 1e15 or more leaves the default in place.
    if (std::isfinite(seconds) && std::abs(seconds) < 1e15) expiresIn = static_cast<std::int64_t>(seconds);
  }
  std::optional<std::chrono::system_clock::time_point> deadline;
  if (const std::string text = textMember(answer, "expires_at"); !text.empty()) deadline = parseIsoTime(text);
  // Used when "expires_at" is absent or cannot be parsed.
  if (!deadline) deadline = parts_.clock.now() + std::chrono::seconds(expiresIn);

  // Fresh and reused answers both pass these checks before the session is committed or returned,
  // so a bad answer leaves the journaled entry as it was.
  if (!isSecretText(sid) || !isSecretText(secret) || qrContent.empty())
    throw DesktopQrError("桌面二维码初始化响应无效");
  if (!isBoundQrContent(qrContent, sid, airportId, secret)) throw DesktopQrError("桌面二维码会话绑定无效");

  DesktopQrSession session{sid,         qrContent, airportId, expiresIn, secret, binding.deviceId,
                           binding.loginGeneration, binding.configGeneration};
  // Starting from the stored entry keeps the status operation of the same sid. For another sid it
  // starts empty, and commitSession drops the old operation in its merge.
  json entry = stored && stored->value("sid", "") == sid ? *stored : json::object();
  entry["airport_id"] = airportId;
  entry["device_id"] = binding.deviceId;
  entry["qr_content"] = qrContent;
  entry["middleware_url"] = middlewareUrl;
  entry["init_id"] = initRecord.id;
  entry["init_created_at"] = initRecord.createdAt;
  entry["sid"] = sid;
  entry["channel_secret"] = secret;
  entry["expires_at"] = formatIsoUtc(*deadline);
  co_await commitSession(airportId, binding.deviceId, std::move(entry));
  co_await checkBinding(binding, QrBindingStrength::full);
  // Only the cached copy goes. The journal still holds the init operation, and the next
  // createSession reads it from there.
  records_.erase(airportId + kUnit + binding.deviceId);
  co_return session;
}

QCoro::Task<DesktopQrLoginStatus> DesktopQrLoginService::queryStatus(DesktopQrSession session) {
  session.sid = trimmed(session.sid);
  if (session.sid.empty()) throw DesktopQrError("桌面登录会话无效");
  const DesktopQrBinding binding = session.binding();
  // Checked before the reservation, before the request and after the answer, so a stale session
  // neither writes to the journal nor delivers a result.
  co_await checkBinding(binding, QrBindingStrength::full);
  const QrOperationRecord statusRecord = co_await reserveStatusOperation(binding.airportId, binding.deviceId, session.sid);
  co_await checkBinding(binding, QrBindingStrength::full);
  const json data = co_await sendStatus(session, statusRecord);
  co_await checkBinding(binding, QrBindingStrength::full);

  const DesktopQrLoginStatus status = readQrStatusAnswer(data, session.airportId);
  // The remaining kinds end the session for good. Its entry is removed so that the next
  // createSession asks for a new session instead of reusing this one.
  if (status.kind != DesktopQrLoginStatusKind::pending && status.kind != DesktopQrLoginStatusKind::confirmed) {
    co_await clearEntry(binding.airportId, binding.deviceId, session.sid, std::nullopt, statusRecord.id);
    co_await checkBinding(binding, QrBindingStrength::full);
  }
  co_return status;  // a confirmed session's entry stays until the sign-in completes
}

QCoro::Task<void> DesktopQrLoginService::clearCompleted(DesktopQrSession session) {
  const DesktopQrBinding binding = session.binding();
  // Meant to run after the sign-in: this strength leaves out the login generation, so one that has
  // moved on since the session was created does not block the removal.
  co_await checkBinding(binding, QrBindingStrength::completion);
  // Matched by sid alone, so the entry goes whichever init and status operations it carries.
  co_await clearEntry(binding.airportId, binding.deviceId, trimmed(session.sid), std::nullopt, std::nullopt);
  co_await checkBinding(binding, QrBindingStrength::completion);
}

}  // namespace kq
