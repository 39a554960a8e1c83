/*
 * Turns link text into a checked QuickLoginLink, and link or panel data into text fit for the
 * user. Recognition and parsing share the same URI, scheme and route checks, so whatever
 * isQuickLoginLink refuses the parser refuses too, though a recognised link can still fail on its
 * parameters. Parsing only trims the values: name and platform stay raw until linkDeviceInfo
 * passes them through sanitizeLinkText.
 */
#include "client/account/quick_login_link.h"

#include <QtCore/QRegularExpression>
#include <QtCore/QString>
#include <QtCore/QTextBoundaryFinder>
#include <QtCore/QUrl>
#include <QtCore/QUrlQuery>

#include "client/foundation/classify/request_ids.h"
#include "client/foundation/errors/panel_exceptions.h"
#include "client/foundation/text/strings.h"

namespace kq {
namespace {

constexpr qsizetype kMaxShownGraphemes = 64;

std::optional<QUrl> parseUri(const std::string& text) {
  QUrl url(QString::fromStdString(text), QUrl::StrictMode);
  if (!url.isValid()) return std::nullopt;
  return url;
}

std::string routeOf(const QUrl& url) {
  QString route = url.host();
  if (route.isEmpty()) route = url.path();
  route.remove(QLatin1Char('/'));
  return route.toLower().toStdString();
}

bool recognised(const QUrl& url) {
  if (url.scheme().toLower() != QStringLiteral("kindelvar")) return false;
  const std::string route = routeOf(url);
  return route == "login" || route == "confirm-desktop";
}

[[noreturn]] void invalid() { throw QuickLoginError(kInvalidLinkMessage); }

// The trimmed value of `name`; empty when missing. More than one parameter of that name in any
// letter case makes the link invalid.
std::string parameter(const QUrlQuery& query, const char* name) {
  const QString wanted = QString::fromLatin1(name);
  int seen = 0;
  QString value;
  // Duplicates are counted in any letter case, but only the exact spelling supplies the value:
  // SID=7 alone yields an empty sid, so the link is refused, while sid=7&SID=8 throws at the
  // second item.
  for (const auto& [key, item] : query.queryItems(QUrl::FullyDecoded)) {
    if (key.compare(wanted, Qt::CaseInsensitive) != 0) continue;
    if (++seen > 1) invalid();
    if (key == wanted) value = item;
  }
  return trimmed(value.toStdString());
}

}  // namespace

bool isQuickLoginLink(const std::optional<std::string>& uri) {
  if (!uri) return false;
  const auto url = parseUri(*uri);
  return url && recognised(*url);
}

QuickLoginLink parseQuickLoginLink(const std::string& text) {
  const auto url = parseUri(text);
  if (!url || !recognised(*url)) invalid();
  const QUrlQuery query(*url);
  QuickLoginLink link;
  if (routeOf(*url) == "confirm-desktop") {
    link.kind = QuickLoginKind::desktopConfirm;
    link.sid = parameter(query, "sid");
    if (link.sid.empty()) invalid();
    link.airportId = parameter(query, "airport");
    link.name = parameter(query, "name");
    link.platform = parameter(query, "platform");
    return link;
  }
  link.kind = QuickLoginKind::tokenLogin;
  link.airportId = parameter(query, "airport");
  link.token = parameter(query, "token");
  if (link.airportId.empty() || link.token.empty()) invalid();
  return link;
}

std::string sanitizeLinkText(const std::string& text) {
  // Each hidden character becomes a space instead of vanishing, so the text on either side stays
  // apart. Doing this before the blank step lets a mixed run such as U+200B, space, newline shrink
  // to one space.
  static const QRegularExpression hidden(QStringLiteral(
      "[\\p{Cc}\\x{061C}\\x{200B}\\x{200E}\\x{200F}\\x{202A}-\\x{202E}\\x{2060}-\\x{2064}\\x{2066}-\\x{2069}"
      "\\x{FEFF}]"));
  static const QRegularExpression blanks(QStringLiteral("\\s+"), QRegularExpression::UseUnicodePropertiesOption);
  QString shown = QString::fromStdString(text);
  shown.replace(hidden, QStringLiteral(" "));
  shown.replace(blanks, QStringLiteral(" "));
  shown = shown.trimmed();

  QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, shown);
  qsizetype count = 0;
  // Each boundary is the end of a cluster, so the 64th one is the cut position: a text of 70
  // clusters keeps its first 64 whole, and one of exactly 64 loses nothing.
  for (qsizetype at = graphemes.toNextBoundary(); at != -1; at = graphemes.toNextBoundary()) {
    if (++count == kMaxShownGraphemes) {
      shown.truncate(at);
      break;
    }
  }
  // A cut right after a blank would leave it at the end.
  return shown.trimmed().toStdString();
}

std::string linkDeviceInfo(const QuickLoginLink& link) {
  std::string info;
  for (const std::string* part : {&link.platform, &link.name}) {
    const std::string clean = sanitizeLinkText(*part);
    if (clean.empty()) continue;
    if (!info.empty()) info += " · ";
    info += clean;
  }
  return info;
}

std::exception_ptr toQuickLoginError(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const EncryptedHttpException& e) {
    std::string message = e.message();
    switch (e.code()) {
      case 2001: message = "QR 码已过期，请重新获取"; break;
      case 4001: message = kInvalidLinkMessage; break;
      case 4003: message = "服务暂不可用"; break;
      default: break;
    }
    std::exception_ptr converted = std::make_exception_ptr(QuickLoginError(message, e.code()));
    // The converted exception is a new object, so the trace id has to be read from the original
    // and attached again.
    if (auto traceId = attachedTraceId(error)) attachTraceIdToError(converted, std::move(*traceId));
    return converted;
  } catch (...) {
  }
  return error;
}

}  // namespace kq
