#pragma once
// GeoDiag: one short geo health line in the log whenever what the core reports of its geo data
// changes: rd.bin and rs.bin loaded, their sizes, and which of the required geosite categories are
// missing. Repeated reports with unchanged data stay silent.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kq {

struct GeoDiagSnapshot {
  bool rdLoaded = false;
  bool rsLoaded = false;
  std::int64_t countryCount = 0;
  std::int64_t categoryCount = 0;
  std::vector<std::string> categories;
  std::vector<std::string> missing;

  bool hasIssue() const { return !rdLoaded || !rsLoaded || !missing.empty(); }
  bool operator==(const GeoDiagSnapshot&) const = default;
};

class GeoDiag {
 public:
  using Listener = std::function<void(const GeoDiagSnapshot&)>;
  static constexpr const char* kRequiredCategories[] = {"cn", "apple-cn", "google-cn", "tld-cn", "category-games@cn"};

  explicit GeoDiag(std::function<void(std::string_view)> log = {});
  static GeoDiag& instance();

  void report(const nlohmann::ordered_json& capabilities);
  const std::optional<GeoDiagSnapshot>& last() const { return last_; }
  void addListener(Listener listener) { listeners_.push_back(std::move(listener)); }

  // An integer as it is, another number truncated toward zero, a decimal text parsed, else 0.
  static std::int64_t toCount(const nlohmann::ordered_json& value);

 private:
  std::function<void(std::string_view)> log_;
  std::optional<GeoDiagSnapshot> last_;
  std::vector<Listener> listeners_;
};

}  // namespace kq
