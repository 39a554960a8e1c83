/*
 * Cleans notice text and decides how it is to be rendered. sanitizeNoticeText runs a fixed chain
 * of regular expressions over the text: script tags, embedding elements, event attributes, then
 * HTML anchors and images, and last their markdown forms. The link and image steps ask
 * isAllowedNoticeLink and isAllowedNoticeImage, which both rest on noticeUrlScheme.
 * detectNoticeContentKind is separate: it classifies a text by its markup and shares a
 * mutex-guarded memory of earlier answers across the process. The patterns are function-local
 * statics, built once on first use.
 */
#include "client/support/notice_sanitizer.h"

#include <array>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <unordered_map>

#include <QtCore/QRegularExpression>
#include <QtCore/QString>
#include <QtCore/QUrl>

#include "client/support/notice_image_hosts.h"

namespace kq {

namespace {

using Re = QRegularExpression;
constexpr auto kHtml = Re::CaseInsensitiveOption;

Re pattern(const char* text, Re::PatternOptions options = Re::NoPatternOption) {
  return Re(QString::fromUtf8(text), options);
}

// Every match replaced by what `replace` makes of it.
QString replaceAll(const QString& text, const Re& pattern, const std::function<QString(const QRegularExpressionMatch&)>& replace) {
  QString out;
  qsizetype last = 0;
  auto matches = pattern.globalMatch(text);
  while (matches.hasNext()) {
    const auto match = matches.next();
    out += QStringView(text).mid(last, match.capturedStart() - last);
    out += replace(match);
    last = match.capturedEnd();
  }
  if (last == 0) return text;
  out += QStringView(text).mid(last);
  return out;
}

// The first double-quoted, single-quoted or bare value of the attribute, trimmed.
QString attributeValue(const QString& attributes, const Re& pattern) {
  const auto match = pattern.match(attributes);
  if (!match.hasMatch()) return {};
  for (int group = 1; group <= 3; ++group) {
    // A group that took no part has start -1, while an empty quoted value has a real position, so
    // href="" gives an empty text here.
    if (match.capturedStart(group) >= 0) return match.captured(group).trimmed();
  }
  return {};
}

bool hostAllowed(const QString& host, const NoticeImageHosts& hosts) {
  const auto lower = host.toLower().toStdString();
  for (const auto& domain : hosts.domains) {
    if (lower == domain) return true;
    // The dot before the suffix keeps whole labels: for the domain "a.test", "img.a.test" passes
    // but "ba.test" does not, since the character before the suffix is "b".
    if (lower.size() > domain.size() + 1 && lower.ends_with(domain) && lower[lower.size() - domain.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

QString sanitize(QString text, const NoticeImageHosts& hosts) {
  static const Re kScriptBlock = pattern(R"(<\s*script\b[^>]*>[\s\S]*?<\s*/\s*script\s*>)", kHtml);
  static const Re kScriptOpen = pattern(R"(<\s*script\b[^>]*>)", kHtml);
  static const Re kScriptClose = pattern(R"(<\s*/\s*script\s*>)", kHtml);
  // Tries a self-closed tag, then an element up to the closing tag of the same name, content
  // included, then a lone opening tag.
  static const Re kEmbedded = pattern(
      R"(<\s*(iframe|embed|object|form|input|style|link|meta|base)\b[^>]*(?:/\s*>|>[\s\S]*?<\s*/\s*\1\s*>|>))", kHtml);
  static const Re kEventAttribute = pattern(R"re(\s+on[a-zA-Z]+\s*=\s*(?:"[^"]*"|'[^']*'|[^\s>]+))re", kHtml);
  static const Re kAnchor = pattern(R"(<\s*a\b([^>]*)>([\s\S]*?)<\s*/\s*a\s*>)", kHtml);
  // The three groups are the double-quoted, single-quoted and bare value, in the order
  // attributeValue reads them; kSrc has the same shape.
  static const Re kHref = pattern(R"re(\bhref\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s>]+)))re", kHtml);
  static const Re kImage = pattern(R"(<\s*img\b([^>]*)/?\s*>)", kHtml);
  static const Re kSrc = pattern(R"re(\bsrc\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s>]+)))re", kHtml);
  // The lookbehind leaves image syntax to kMarkdownImage. The target may hold one level of
  // parentheses, as in "/x_(y)".
  static const Re kMarkdownLink = pattern(R"re((?<!\!)\[([^\]]*)\]\(((?:[^()\s]+|\([^()\s]*\))+)(?:\s+"[^"]*")?\))re");
  static const Re kMarkdownImage = pattern(R"re(!\[([^\]]*)\]\(((?:[^()\s]+|\([^()\s]*\))+)(?:\s+"[^"]*")?\))re");
  const QString removedImage = QString::fromLatin1(kRemovedNoticeImage);

  // Whole blocks go first, so the code between the tags goes with them; with the lone tags removed
  // first it would stay as text.
  text.remove(kScriptBlock);
  text.remove(kScriptOpen);
  text.remove(kScriptClose);
  // A bounded number of passes: constructs nested deeper than that may remain, as text the views
  // render inert.
  for (int pass = 0; pass < 5; ++pass) {
    // Removing one element can join the text around it into another: with a lone form tag inside
    // the name of an iframe tag, the first pass takes out the form tag and the second the iframe
    // tag this leaves.
    const auto before = text;
    text.remove(kEmbedded);
    if (text == before) break;
  }
  text.remove(kEventAttribute);
  // The tag is rebuilt from href alone, so other attributes are dropped. Without an allowed target
  // only the label stays.
  text = replaceAll(text, kAnchor, [](const QRegularExpressionMatch& m) -> QString {
    const auto target = attributeValue(m.captured(1), kHref);
    if (!target.isEmpty() && isAllowedNoticeLink(target.toStdString())) {
      return QStringLiteral("<a href=\"") + target + QStringLiteral("\">") + m.captured(2) + QStringLiteral("</a>");
    }
    return m.captured(2);
  });
  text = replaceAll(text, kImage, [&hosts, &removedImage](const QRegularExpressionMatch& m) -> QString {
    const auto source = attributeValue(m.captured(1), kSrc);
    if (source.isEmpty()) return QString();
    if (isAllowedNoticeImage(source.toStdString(), hosts)) return QStringLiteral("<img src=\"") + source + QStringLiteral("\">");
    return removedImage;
  });
  text = replaceAll(text, kMarkdownLink, [](const QRegularExpressionMatch& m) -> QString {
    // The target "javascript:alert(1)" is matched with its parentheses, has a refused scheme, and
    // so leaves only the label.
    return isAllowedNoticeLink(m.captured(2).toStdString()) ? m.captured(0) : m.captured(1);
  });
  text = replaceAll(text, kMarkdownImage, [&hosts, &removedImage](const QRegularExpressionMatch& m) -> QString {
    return isAllowedNoticeImage(m.captured(2).toStdString(), hosts) ? m.captured(0) : removedImage;
  });
  return text;
}

RichContentType classify(const QString& text) {
  static const Re kHtmlOpen = pattern(
      R"(<(div|span|p|br|a|img|ul|ol|li|table|tr|td|th|h[1-6]|strong|em|b|i|u|s|pre|code|blockquote|hr)[^>]*>)", kHtml);
  static const Re kHtmlClose = pattern(R"(</[a-zA-Z]+>)");
  // Lets ^ and $ match at each line, so a list or heading below the first line is found too.
  const auto lines = Re::MultilineOption;
  static const std::array<Re, 14> kMarkdown = {
      pattern(R"(\[([^\]]+)\]\(([^)]+)\))"),
      pattern(R"(\*\*[^*]+\*\*)"),
      pattern(R"(^#{1,6}\s+.+)", lines),
      pattern(R"(^\s*[-*+]\s+)", lines),
      pattern(R"(^\s*\d+\.\s+)", lines),
      pattern(R"(`[^`]+`)"),
      pattern(R"(^```)", lines),
      pattern(R"(\*[^*]+\*)"),
      pattern(R"(^>\s+)", lines),
      pattern(R"(!\[([^\]]*)\]\(([^)]+)\))"),
      pattern(R"(__[^_]+__)"),
      pattern(R"(_[^_]+_)"),
      pattern(R"(^\|.+\|$)", lines),
      pattern(R"(^---+$|^\*\*\*+$|^___+$)", lines),
  };
  const auto trimmed = text.trimmed();
  // HTML is tested before markdown, so a text with both counts as html.
  if (kHtmlOpen.match(trimmed).hasMatch() || kHtmlClose.match(trimmed).hasMatch()) return RichContentType::html;
  for (const auto& pattern : kMarkdown) {
    if (pattern.match(trimmed).hasMatch()) return RichContentType::markdown;
  }
  return RichContentType::plainText;
}

// Kinds by text hash; texts with the same hash share their entry.
class KindMemory {
 public:
  static constexpr std::size_t kLimit = 100;

  std::optional<RichContentType> find(std::size_t hash) {
    std::lock_guard lock(mutex_);
    const auto it = kinds_.find(hash);
    if (it == kinds_.end()) return std::nullopt;
    return it->second;
  }
  void remember(std::size_t hash, RichContentType kind) {
    std::lock_guard lock(mutex_);
    // Keeps order_ free of duplicates, so that it and kinds_ hold the same hashes.
    if (kinds_.count(hash) != 0) return;
    // At 100 entries the 50 oldest go and the new one makes 51. Age is the time of insertion; find
    // does not renew it.
    if (order_.size() >= kLimit) {
      const auto drop = order_.size() / 2;
      for (std::size_t i = 0; i < drop; ++i) {
        kinds_.erase(order_.front());
        order_.pop_front();
      }
    }
    kinds_.emplace(hash, kind);
    order_.push_back(hash);
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::size_t, RichContentType> kinds_;
  std::deque<std::size_t> order_;
};

KindMemory& kindMemory() {
  static KindMemory memory;
  return memory;
}

}  // namespace

const NoticeImageHosts& NoticeImageHosts::build() {
  static const NoticeImageHosts hosts = [] {
    NoticeImageHosts built;
    // hostAllowed lowers only the host, so entries must be lower case already: "A.test; b.test"
    // gives "a.test" and "b.test".
    for (const auto& domain : QString::fromUtf8(build::kNoticeImageHosts).split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
      built.domains.push_back(domain.trimmed().toLower().toStdString());
    }
    return built;
  }();
  return hosts;
}

std::string sanitizeNoticeText(const std::string& text, const NoticeImageHosts& hosts) {
  if (text.empty()) return text;
  return sanitize(QString::fromStdString(text), hosts).toStdString();
}

std::optional<std::string> noticeUrlScheme(const std::string& text) {
  static const Re kControl = pattern(R"([\x00-\x1f\x7f])");
  static const Re kScheme = pattern(R"(^[a-zA-Z][a-zA-Z0-9+\-.]*$)");
  auto cleaned = QString::fromStdString(text);
  // Control characters go before the scheme is read, so a line break inside "javascript:" does not
  // hide it.
  cleaned.remove(kControl);
  cleaned = cleaned.trimmed();
  const auto colon = cleaned.indexOf(QLatin1Char(':'));
  if (colon <= 0) return std::nullopt;
  const auto scheme = cleaned.left(colon);
  if (!kScheme.match(scheme).hasMatch()) return std::nullopt;
  return scheme.toLower().toStdString();
}

bool isAllowedNoticeLink(const std::string& text) {
  const auto scheme = noticeUrlScheme(text);
  // A relative "/help" stays a link in the text, though openNoticeLink later refuses to open it.
  return !scheme || *scheme == "https" || *scheme == "http" || *scheme == "mailto";
}

bool isAllowedNoticeImage(const std::string& text, const NoticeImageHosts& hosts) {
  // A reference without scheme gives an empty optional, which also differs from "https" and is
  // refused.
  if (noticeUrlScheme(text) != "https") return false;
  const QUrl url(QString::fromStdString(text).trimmed(), QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty()) return false;
  return hostAllowed(url.host(), hosts);
}

RichContentType detectNoticeContentKind(const std::string& text) {
  if (text.empty()) return RichContentType::plainText;
  const auto hash = std::hash<std::string>{}(text);
  if (const auto known = kindMemory().find(hash)) return *known;
  // Runs without the lock, so two threads may classify the same text; remember then ignores the
  // second.
  const auto kind = classify(QString::fromStdString(text));
  kindMemory().remember(hash, kind);
  return kind;
}

}  // namespace kq
