/*
 * Breaks a plan description into distinct display lines. planFeatureLines tries the content as
 * JSON and walks the decoded value, or passes the raw text on when decoding fails. Both paths end
 * in LineCollector::addText, which removes markup, splits, strips bullets and drops repeats, so
 * duplicates are caught across the whole description and not just within one text.
 */
#include "client/shop/plan_feature_lines.h"

#include <set>

#include <QRegularExpression>
#include <QString>
#include <nlohmann/json.hpp>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/text/strings.h"
#include "client/foundation/values/value_readers.h"
#include "client/shop/plan.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

// Stands in for an entity's semicolon while the text is split (a private-use character).
constexpr QChar kEntityEnd(0xE000);

class LineCollector {
 public:
  void walk(const Json& value) {
    if (value.is_array()) {
      for (const auto& element : value) walk(element);
      return;
    }
    if (value.is_object()) {
      // Only the first non-null key of these gives the object its own line.
      for (const char* key : {"feature", "name", "label"}) {
        auto it = value.find(key);
        if (it != value.end() && !it->is_null()) {
          addText(*it);
          break;
        }
      }
      // These are all walked, after the object's own line, so a title comes before its details.
      for (const char* key : {"features", "content", "content_extra"}) {
        auto it = value.find(key);
        if (it != value.end() && !it->is_null()) walk(*it);
      }
      return;
    }
    addText(value);
  }

  void addText(const Json& value) { addText(jsonTextForm(value)); }

  void addText(const std::string& text) {
    static const QRegularExpression lineBreak(QStringLiteral("<br\\s*/?>"), QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression tag(QStringLiteral("<[^>]+>"));
    static const QRegularExpression separators(QStringLiteral("[\\r\\n;]+"));
    // An entity's own semicolon is not a separator: entities stay as written, undecoded.
    static const QRegularExpression entity(QStringLiteral("&(#?[A-Za-z0-9]+);"));
    static const QRegularExpression bullet(QStringLiteral("^\\s*(?:check-|[\u2022\u00B7\u2713\u2714-])\\s*"));
    QString s = QString::fromStdString(text);
    // Line breaks must be replaced before tags: the tag pattern also matches <br> and would turn
    // it into a blank, joining two lines.
    s.replace(lineBreak, QStringLiteral("\n"));
    s.replace(tag, QStringLiteral(" "));
    // In "a &amp; b;&#8226; c" both entity semicolons are hidden, so the split happens only after
    // b. Each piece gets its semicolons back before the bullet is looked for.
    s.replace(entity, QStringLiteral("&\\1") + kEntityEnd);
    for (QString piece : s.split(separators)) {
      piece.replace(kEntityEnd, u';');
      const auto match = bullet.match(piece);
      // The pattern is anchored at the start, so one leading marker is removed and dashes further
      // in stay.
      if (match.hasMatch()) piece.remove(match.capturedStart(), match.capturedLength());
      const std::string line = piece.trimmed().toStdString();
      if (line.empty() || !taken_.insert(line).second) continue;
      lines_.push_back(line);
    }
  }

  // Moves the lines out while taken_ still remembers them, so call it once, after the last text is
  // added.
  std::vector<std::string> take() { return std::move(lines_); }

 private:
  std::vector<std::string> lines_;
  std::set<std::string> taken_;
};

}  // namespace

std::vector<std::string> planFeatureLines(const std::optional<std::string>& content) {
  if (!content || trimView(*content).empty()) return {};
  LineCollector collector;
  Json decoded;
  bool isJson = true;
  try {
    // Plain text such as "30" is also valid JSON; it is walked as a number and comes out as the
    // same line.
    decoded = decodeJson(*content);
  } catch (const FormatException&) {
    isJson = false;
  }
  if (isJson)
    collector.walk(decoded);
  else
    collector.addText(*content);
  return collector.take();
}

}  // namespace kq
