#include "client/connection/rate_multiplier.h"

#include <cmath>

#include <QtCore/QRegularExpression>
#include <QtCore/QString>

#include "client/foundation/text/fixed_decimal.h"
#include "client/foundation/text/strings.h"

namespace kq {
namespace {

std::optional<double> parseNumber(const QString& text) {
  bool ok = false;
  const double value = text.toDouble(&ok);
  return ok ? std::optional<double>(value) : std::nullopt;
}

}  // namespace

std::optional<std::string> rateMultiplierFromSettings(const nlohmann::ordered_json& settings) {
  if (!settings.is_object()) return std::nullopt;
  static constexpr const char* kKeys[] = {"rate",          "node_rate",         "nodeRate",          "transfer_rate",
                                          "transferRate",  "traffic_multiplier", "trafficMultiplier", "traffic_ratio",
                                          "trafficRatio",  "traffic_rate",       "trafficRate",       "ratio",
                                          "倍率"};
  for (const char* key : kKeys) {
    const auto it = settings.find(key);
    if (auto rate = rateMultiplierFromValue(it == settings.end() ? nullptr : &*it)) return rate;
  }
  return std::nullopt;
}

std::optional<std::string> rateMultiplierFromValue(const nlohmann::ordered_json* value) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (value->is_number()) return formatRateMultiplier(value->get<double>());
  const std::string text = trimmed(value->is_string() ? value->get<std::string>() : value->dump());
  if (text.empty()) return std::nullopt;
  if (auto fromName = rateMultiplierFromName(text)) return fromName;
  QString number = QString::fromStdString(text);
  number.replace(u',', u'.');
  return formatRateMultiplier(parseNumber(number));
}

std::optional<std::string> rateMultiplierFromName(std::string_view name) {
  static const QRegularExpression numberThenMarker(QStringLiteral(R"((^|[^\d.])(\d+(?:[\.,]\d+)?)\s*(?:[xX倍]))"));
  static const QRegularExpression markerThenNumber(QStringLiteral(R"((?:[xX倍])\s*(\d+(?:[\.,]\d+)?))"));
  const QString text = QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
  QString number;
  if (const auto m = numberThenMarker.match(text); m.hasMatch()) {
    number = m.captured(2);
  } else if (const auto m2 = markerThenNumber.match(text); m2.hasMatch()) {
    number = m2.captured(1);
  } else {
    return std::nullopt;
  }
  number.replace(u',', u'.');
  return formatRateMultiplier(parseNumber(number));
}

std::optional<std::string> formatRateMultiplier(std::optional<double> rate) {
  if (!rate || !std::isfinite(*rate) || *rate <= 0) return std::nullopt;
  if (std::fabs(*rate - 1) < 0.0001) return std::nullopt;
  if (*rate == std::round(*rate)) return formatFixed(*rate, 0) + "x";
  std::string text = formatFixed(*rate, 2);
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  return text + "x";
}

}  // namespace kq
