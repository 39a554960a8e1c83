#pragma once
// The store's one-line status and its bounded list of counted warnings, read by the start-up
// marks and the diagnostics. The first time a warning is noted, and each distinct troubled key
// state, also becomes a breadcrumb. UI thread only.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <qcoro/qcorotask.h>

namespace kq {

// Class of a host name for diagnostics: "none", "empty", "localhost", "bogon", "mdns_local",
// "ip_like", "dns_fqdn" or "bare".
std::string classifyHostName(const std::optional<std::string>& hostName);

class SecureStorageStatus {
 public:
  static constexpr std::size_t kMaxWarnings = 16;
  static constexpr std::size_t kMaxLine = 200;

  using EventSink = std::function<QCoro::Task<bool>(nlohmann::ordered_json event)>;
  using BreadcrumbSink = std::function<void(const std::string& text)>;

  struct Fields {
    std::string mode = "uninitialized";
    std::string id = "-";
    std::string kr = "-";
    std::int64_t lk = 0;
    std::string lock = "-";
    std::string host = "-";
    std::string pin = "-";
    std::string launch = "-";
  };

  static SecureStorageStatus& instance();

  // True the first time the text is noted; the oldest warning goes when 16 are held.
  bool noteWarning(const std::string& text);
  std::string describe() const;
  void update(const Fields& fields);
  void noteQuarantine() { ++quarantines_; }

  void installEventSink(EventSink sink);
  const EventSink& eventSink() const { return eventSink_; }
  void setFlushCallback(std::function<void()> callback) { flushCallback_ = std::move(callback); }
  // Breadcrumbs go to the diagnostics ring once it exists; until then to the application log.
  void setBreadcrumbSink(BreadcrumbSink sink) { breadcrumbSink_ = std::move(sink); }

  bool filled() const { return filled_; }
  const std::vector<std::string>& warnings() const { return warnings_; }
  int warningCount(const std::string& text) const;

 private:
  void breadcrumb(const std::string& text);

  Fields fields_;
  std::int64_t quarantines_ = 0;
  bool filled_ = false;
  std::optional<std::string> lastSignature_;
  std::vector<std::string> warnings_;
  std::map<std::string, int> counts_;
  EventSink eventSink_;
  std::function<void()> flushCallback_;
  BreadcrumbSink breadcrumbSink_;
};

}  // namespace kq
