/*
 * Converts between HttpUri and QUrl so that Qt does the parsing, resolving and percent-encoding.
 * parse and resolve both end in fromQUrl, which refuses invalid or relative results; resolve and
 * toString start from toQUrl.
 */
#include "client/net/http_uri.h"

#include <QtCore/QUrl>

#include "client/foundation/errors/platform_exceptions.h"

namespace kq {
namespace {

// `text` serves only the error message.
HttpUri fromQUrl(const QUrl& url, const std::string& text) {
  if (!url.isValid() || url.isRelative()) throw FormatException("Invalid URI: " + text);
  HttpUri uri;
  uri.scheme = url.scheme().toLower().toStdString();
  uri.host = url.host(QUrl::FullyEncoded).toLower().toStdString();
  if (url.port() >= 0) uri.port = url.port();
  uri.path = url.path(QUrl::FullyEncoded).toStdString();
  // An empty query ("?" with nothing after it) stays distinct from no query.
  if (url.hasQuery()) uri.query = url.query(QUrl::FullyEncoded).toStdString();
  if (!url.userInfo().isEmpty()) uri.userInfo = url.userInfo(QUrl::FullyEncoded).toStdString();
  if (url.hasFragment()) uri.fragment = url.fragment(QUrl::FullyEncoded).toStdString();
  return uri;
}

// User info and fragment are left out, so toString never writes them.
QUrl toQUrl(const HttpUri& uri) {
  QUrl url;
  url.setScheme(QString::fromStdString(uri.scheme));
  url.setHost(QString::fromStdString(uri.host));
  if (uri.port) url.setPort(*uri.port);
  url.setPath(QString::fromStdString(uri.path), QUrl::TolerantMode);
  if (uri.query) url.setQuery(QString::fromStdString(*uri.query), QUrl::TolerantMode);
  return url;
}

}  // namespace

HttpUri HttpUri::parse(const std::string& text) {
  return fromQUrl(QUrl(QString::fromStdString(text), QUrl::StrictMode), text);
}

HttpUri HttpUri::resolve(const std::string& reference) const {
  // Tolerant parsing accepts a reference with a raw space, which Qt encodes as %20.
  const QUrl next = toQUrl(*this).resolved(QUrl(QString::fromStdString(reference), QUrl::TolerantMode));
  return fromQUrl(next, reference);
}

std::string HttpUri::toString() const { return toQUrl(*this).toString(QUrl::FullyEncoded).toStdString(); }

}  // namespace kq
