/*
 * Holds the expressions as members with initialisers, so constructing one Patterns compiles them
 * all, and patterns() shares a single instance. The replacers rely on the group numbers: group 1
 * is the prefix to keep for secrets and ports, and group 2 is a host's last label.
 */
#pragma once
// The patterns LogRedactor::redact runs over a text, in its order; shared so that their cost alone
// can be measured against the whole redaction.
#include <QRegularExpression>

namespace kq::log_redaction {

QRegularExpression compile(const char* text, bool caseInsensitive);

struct Patterns {
  QRegularExpression url = compile(R"re(https?://[^\s\)"\]\,>]+)re", true);
  QRegularExpression bearer = compile(R"re(Bearer\s+[A-Za-z0-9._\-+/=]+)re", true);
  QRegularExpression querySecret =
      compile(R"re((\b(?:token|access_token|key|auth|authorization|password|secret|apikey|api_key|sid)=)[^&\s\)"\]\,>]+)re",
              true);
  QRegularExpression keyValueSecret = compile(
      R"re((\b(?:token|access_token|session_token|refresh_token|debug_token|channel_secret|key|secret|secret_key|private_key|auth|authorization|password|passwd|apikey|api_key|sid)\b["']?\s*[:=]\s*["']?)[^"',}\]\s]+)re",
      true);
  QRegularExpression email = compile(R"re(\b[A-Z0-9._%+\-]+@[A-Z0-9.\-]+\.[A-Z]{2,}\b)re", true);
  // Deliberately loose: it also matches 12:30:45, and the replacer decides. The lookarounds stop a
  // match from beginning or ending inside a longer word.
  QRegularExpression ipv6 = compile(
      R"re((?<![0-9A-Za-z_:.])(?:[0-9A-Fa-f]{0,4}:){2,7}(?:(?:\d{1,3}\.){3}\d{1,3}|[0-9A-Fa-f]{1,4})?(?:%[0-9A-Za-z_-]+)?(?![0-9A-Za-z_:]))re",
      false);
  QRegularExpression ipv4 = compile(R"re(\b(?:\d{1,3}\.){3}\d{1,3}\b)re", false);
  // The last lookahead still allows a full stop that ends a sentence after the name.
  QRegularExpression host = compile(
      R"re((?<![A-Za-z0-9_.@/\\-])((?:[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?\.)+)([A-Za-z]{2,24})(?![A-Za-z0-9_-])(?!\.[A-Za-z0-9]))re",
      false);
  // These alternatives must agree with the marker texts the earlier passes write.
  QRegularExpression markedPort = compile(R"re((<ip-redacted>\]?|<host>(?:\.[a-z]{2,24})+|mw#\d+):\d{1,5}\b)re", false);
  QRegularExpression addressPort = compile(R"re((\baddress\s*=\s*[^,\s]+,\s*port\s*=\s*)\d{1,5}\b)re", false);
  QRegularExpression homePath = compile(R"re((?:/Users/|/home/|[A-Z]:\\Users\\)[^\s/\\:"<>|]+)re", true);
};

// Compiled once per process.
const Patterns& patterns();

}  // namespace kq::log_redaction
