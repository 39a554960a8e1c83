/*
 * Keeps the store's diagnostic state in memory and turns the parts worth reporting into
 * breadcrumbs. New warnings and changed troubled key states both end in breadcrumb, which picks
 * the installed sink or else the application log. counts_ and warnings_ hold the same texts, one
 * for counting and one for arrival order, so they must change together. The host name classifier
 * stands apart and keeps no state.
 */
#include "client/secure_storage/secure_storage_status.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <regex>

#include "client/foundation/log/app_log.h"

namespace kq {

std::string classifyHostName(const std::optional<std::string>& hostName) {
  if (!hostName) return "none";
  if (hostName->empty()) return "empty";
  std::string lower = *hostName;
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "localhost" || lower == "localhost.localdomain") return "localhost";
  if (lower == "bogon") return "bogon";
  if (lower.ends_with(".local")) return "mdns_local";
  static const std::regex kIpLike(R"(\d{1,3}([-.]\d{1,3}){3})");
  if (std::regex_search(lower, kIpLike)) return "ip_like";
  if (lower.find('.') != std::string::npos) return "dns_fqdn";
  return "bare";
}

SecureStorageStatus& SecureStorageStatus::instance() {
  static SecureStorageStatus status;
  return status;
}

bool SecureStorageStatus::noteWarning(const std::string& text) {
  if (auto it = counts_.find(text); it != counts_.end()) {
    ++it->second;
    return false;
  }
  if (warnings_.size() >= kMaxWarnings) {
    // The oldest text leaves both containers, so noting it again later counts as new and returns
    // true.
    counts_.erase(warnings_.front());
    warnings_.erase(warnings_.begin());
  }
  warnings_.push_back(text);
  counts_[text] = 1;
  breadcrumb(text);
  return true;
}

int SecureStorageStatus::warningCount(const std::string& text) const {
  const auto it = counts_.find(text);
  return it == counts_.end() ? 0 : it->second;
}

std::string SecureStorageStatus::describe() const {
  std::string line = "mode=" + fields_.mode + " id=" + fields_.id + " kr=" + fields_.kr +
                     " lk=" + std::to_string(fields_.lk) + " q=" + std::to_string(quarantines_) +
                     " lock=" + fields_.lock + " host=" + fields_.host + "/pin=" + fields_.pin +
                     " launch=" + fields_.launch;
  if (line.size() > kMaxLine) line.resize(kMaxLine);  // the fields are ASCII
  return line;
}

void SecureStorageStatus::update(const Fields& fields) {
  fields_ = fields;
  filled_ = true;
  const bool troubled = fields.mode == "locked" || fields.kr.rfind("adopted", 0) == 0 || fields.kr == "corrupt";
  if (!troubled) {
    // Forgetting the signature lets the same trouble be reported again after a healthy update in
    // between.
    lastSignature_.reset();
    return;
  }
  // The probe's status and timing are left out, so only a change of the key state itself counts.
  const std::string signature = fields.mode + "|" + fields.id.substr(0, fields.id.find(':')) + "|" + fields.kr +
                                "|" + std::to_string(fields.lk) + "|" + fields.lock + "|" + fields.host + "|" +
                                fields.pin + "|" + fields.launch;
  if (lastSignature_ == signature) return;
  lastSignature_ = signature;
  breadcrumb("key_state " + describe());
}

void SecureStorageStatus::installEventSink(EventSink sink) {
  eventSink_ = std::move(sink);
  // The sink is stored first, so a flush started here can already find it.
  if (flushCallback_) flushCallback_();
}

void SecureStorageStatus::breadcrumb(const std::string& text) {
  if (breadcrumbSink_) {
    breadcrumbSink_(text);
  } else {
    appLog("[SecureStorage] " + text);
  }
}

}  // namespace kq
