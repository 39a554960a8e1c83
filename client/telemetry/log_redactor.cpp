/*
 * Masks the sensitive parts of a text by running a fixed sequence of patterns, each over the
 * output of the one before. IPv6 and host candidates go through a closer check that may hand the
 * match back unchanged. The order matters: the port pass recognises the markers that the address
 * and host passes leave behind. The exception overloads redact the failure's text, and redactTexts
 * applies the same steps to the strings of a JSON document.
 */
#include "client/telemetry/log_redactor.h"

#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <array>
#include <cctype>
#include <set>

#include "client/foundation/errors/error_text.h"
#include "client/telemetry/log_redactor_patterns.h"

namespace kq {

namespace log_redaction {

QRegularExpression compile(const char* text, bool caseInsensitive) {
  // With this option \b, \w and \d follow Unicode, so a non-ASCII letter next to a keyword counts
  // as part of the word.
  QRegularExpression::PatternOptions options = QRegularExpression::UseUnicodePropertiesOption;
  if (caseInsensitive) options |= QRegularExpression::CaseInsensitiveOption;
  return QRegularExpression(QString::fromUtf8(text), options);
}

const Patterns& patterns() {
  // A local static is built on the first call, and the language makes concurrent first calls wait
  // for it.
  static const Patterns compiled;
  return compiled;
}

}  // namespace log_redaction

namespace {

using Replacer = std::function<QString(const QRegularExpressionMatch&)>;

// Every non-overlapping match, left to right, replaced by what `replace` makes of it.
QString replaceEach(const QString& text, const QRegularExpression& re, const Replacer& replace) {
  QString out;
  qsizetype last = 0;
  for (auto it = re.globalMatch(text); it.hasNext();) {
    const QRegularExpressionMatch match = it.next();
    out += QStringView(text).mid(last, match.capturedStart() - last);
    // The marker goes to the output and not back into the scanned text, so a pass cannot match its
    // own replacement.
    out += replace(match);
    last = match.capturedEnd();
  }
  out += QStringView(text).mid(last);
  return out;
}

Replacer fixed(const char* marker) {
  const QString text = QString::fromUtf8(marker);
  return [text](const QRegularExpressionMatch&) { return text; };
}

// Group 1 is the part to keep: for "token=abc" it is "token=", giving "token=<redacted>".
Replacer groupThen(const char* marker) {
  const QString text = QString::fromUtf8(marker);
  return [text](const QRegularExpressionMatch& m) { return m.captured(1) + text; };
}

// A dotted name is treated as a host only if its last label is listed here, in lower case. That
// keeps file names such as notes.txt readable.
const std::set<QString>& publicSuffixes() {
  static const std::set<QString> suffixes = [] {
    std::set<QString> out;
    for (const char* s : {"com", "net", "org",  "io",      "co",   "cc",   "me",   "tv",   "ai",   "biz",
                          "xyz", "top", "vip",  "club",    "cloud", "dev", "pro",  "icu",  "asia", "online",
                          "site", "tech", "fun", "ltd",    "shop", "link", "live", "work", "cn",   "hk",
                          "tw",  "mo",  "jp",   "kr",      "sg",   "us",   "uk",   "de",   "fr",   "nl",
                          "ru",  "ca",  "au",   "eu",      "example", "test", "invalid"})
      out.insert(QString::fromLatin1(s));
    return out;
  }();
  return suffixes;
}

bool isSecondLevelLabel(const QString& label) {
  static const std::array<const char*, 7> labels = {"com", "net", "org", "gov", "edu", "co", "ac"};
  for (const char* l : labels)
    if (label == QLatin1String(l)) return true;
  return false;
}

bool hasDecimalDigit(const QString& text) {
  for (QChar c : text)
    if (c >= u'0' && c <= u'9') return true;
  return false;
}

bool isHexGroup(std::string_view group) {
  if (group.empty() || group.size() > 4) return false;
  for (char c : group)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// The three-digit limit keeps value at 999 or less, so it cannot overflow. An empty part, as in
// "1.2.3.", fails.
bool isDottedIpv4(std::string_view text) {
  int parts = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view part = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    if (part.empty() || part.size() > 3) return false;
    int value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

// The groups of one side of "::"; -1 when one is not a group. A dotted IPv4 tail counts two.
int countGroups(std::string_view side, bool mayEndInIpv4) {
  // An empty side is normal next to "::", as in "::1". An empty text without "::" still fails,
  // since 0 is not 8.
  if (side.empty()) return 0;
  int groups = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = side.find(':', start);
    const std::string_view group = side.substr(start, colon == std::string_view::npos ? side.npos : colon - start);
    // Only the last group may be dotted. It fills 32 bits, the room of two 16-bit groups.
    if (colon == std::string_view::npos && mayEndInIpv4 && group.find('.') != std::string_view::npos) {
      if (!isDottedIpv4(group)) return -1;
      return groups + 2;
    }
    if (!isHexGroup(group)) return -1;
    ++groups;
    if (colon == std::string_view::npos) return groups;
    start = colon + 1;
  }
}

QString redactIpv6Candidate(const QRegularExpressionMatch& match) {
  const QString candidate = match.captured(0);
  // A candidate such as a::b is a valid literal by form, but without a decimal digit it stays as
  // text.
  if (!hasDecimalDigit(candidate)) return candidate;
  // The zone is cut off for the check only, so the marker replaces the whole of "fe80::1%eth0".
  const qsizetype zone = candidate.indexOf(u'%');
  const std::string address = (zone < 0 ? candidate : candidate.left(zone)).toStdString();
  // "12:30:45" matches the pattern but has three groups and no "::", so it is returned as it was.
  return isIpv6Literal(address) ? QStringLiteral("<ip-redacted>") : candidate;
}

QString redactHost(const QRegularExpressionMatch& match, const LogRedactor::HostLabel& hostLabel) {
  const QString whole = match.captured(0);
  const QString top = match.captured(2).toLower();
  if (!publicSuffixes().contains(top)) return whole;
  const QString lower = whole.toLower();
  const QStringList labels = lower.split(u'.');
  bool lettered = false;
  for (qsizetype i = 0; i + 1 < labels.size(); ++i)
    for (QChar c : labels[i])
      if (c.isLetter()) lettered = true;
  // Some label before the last must hold a letter, so "1.2.me" is kept.
  if (!lettered) return whole;
  // The label is asked only for names that passed the checks above; if it has no answer, the
  // generic marker is used.
  if (hostLabel) {
    if (auto label = hostLabel(lower.toStdString())) return QString::fromStdString(*label);
  }
  QString suffix = top;
  // Under a two-letter ending a known second-level label is kept as well: a.b.shop.co.uk becomes
  // <host>.co.uk. With only two labels, co.uk becomes <host>.uk.
  if (labels.size() >= 3 && top.size() == 2 && isSecondLevelLabel(labels[labels.size() - 2]))
    suffix = labels[labels.size() - 2] + u'.' + top;
  return QStringLiteral("<host>.") + suffix;
}

QString redactHomePath(const QRegularExpressionMatch& match) {
  const QString path = match.captured(0);
  if (path.startsWith(QLatin1String("/Users/"), Qt::CaseInsensitive)) return QStringLiteral("/Users/<user>");
  if (path.startsWith(QLatin1String("/home/"), Qt::CaseInsensitive)) return QStringLiteral("/home/<user>");
  // The first two characters are the drive letter and its colon, so the drive stays visible.
  return path.left(2) + QStringLiteral("\\Users\\<user>");
}

}  // namespace

bool isIpv6Literal(std::string_view text) {
  const std::size_t gap = text.find("::");
  if (gap == std::string_view::npos) return countGroups(text, true) == 8;
  // The search starts one character on, so ":::" is refused along with "1::2::3".
  if (text.find("::", gap + 1) != std::string_view::npos) return false;
  const std::string_view head = text.substr(0, gap);
  const std::string_view tail = text.substr(gap + 2);
  const int before = countGroups(head, false);
  const int after = countGroups(tail, true);
  // "::" must stand for at least one group, so the two sides together may have seven at most.
  return before >= 0 && after >= 0 && before + after <= 7;
}

std::string LogRedactor::redact(std::string_view text, const HostLabel& hostLabel) {
  const log_redaction::Patterns& p = log_redaction::patterns();
  // Invalid UTF-8 turns into replacement characters here, so the result can differ from the input
  // even where no pattern matches.
  QString out = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  // URLs go first and whole. Were the host pass earlier, it would break up the URL and leave its
  // path in the text.
  out = replaceEach(out, p.url, fixed("<url-redacted>"));
  // This must precede the key/value pass, which takes only the word after "Authorization:".
  // Without it, "Bearer" would be masked and the token after the space would remain.
  out = replaceEach(out, p.bearer, fixed("Bearer <redacted>"));
  out = replaceEach(out, p.querySecret, groupThen("<redacted>"));
  out = replaceEach(out, p.keyValueSecret, groupThen("<redacted>"));
  out = replaceEach(out, p.email, fixed("<email-redacted>"));
  out = replaceEach(out, p.ipv6, redactIpv6Candidate);
  out = replaceEach(out, p.ipv4, fixed("<ip-redacted>"));
  out = replaceEach(out, p.host, [&](const QRegularExpressionMatch& m) { return redactHost(m, hostLabel); });
  out = replaceEach(out, p.markedPort, groupThen(":<port>"));
  out = replaceEach(out, p.addressPort, groupThen("<port>"));
  out = replaceEach(out, p.homePath, redactHomePath);
  return out.toStdString();
}

std::string LogRedactor::redact(const std::exception& error, const HostLabel& hostLabel) {
  return redact(errorText(error), hostLabel);
}

std::string LogRedactor::redact(const std::exception_ptr& error, const HostLabel& hostLabel) {
  return redact(errorText(error), hostLabel);
}

namespace {

nlohmann::ordered_json redactTextsAt(const nlohmann::ordered_json& value,
                                     const std::function<std::string(std::string)>& after, int depth) {
  // Strings are handled before the depth test, so a string just past the limit is still redacted,
  // while a number or container there becomes null.
  if (value.is_string()) {
    std::string text = LogRedactor::redact(value.get_ref<const std::string&>());
    return after ? after(std::move(text)) : text;
  }
  if (depth > 16) return nullptr;
  if (value.is_object()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const auto& [key, item] : value.items()) out[key] = redactTextsAt(item, after, depth + 1);
    return out;
  }
  if (value.is_array()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& item : value) out.push_back(redactTextsAt(item, after, depth + 1));
    return out;
  }
  return value;
}

}  // namespace

nlohmann::ordered_json LogRedactor::redactTexts(const nlohmann::ordered_json& value,
                                                const std::function<std::string(std::string)>& after) {
  return redactTextsAt(value, after, 0);
}

}  // namespace kq
