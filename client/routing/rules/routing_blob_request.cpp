// The routing pack's blob request: its identity checked before anything is sent, then the
// authenticated V3 download with the pack's 4 MiB limit.
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/text/strings.h"
#include "client/routing/downloads/v3_rule_blob.h"
#include "client/rule_subscriptions/v3_blob_fetch.h"

namespace kq::V3RuleBlob {

namespace {
constexpr std::size_t kRoutingBlobLimit = 4194304;
}  // namespace

// Parameters are taken by value so that they live in the coroutine's own frame while the download
// is suspended. The identity check comes before the request is built, so a bad identity ends in
// HttpException with nothing sent.
QCoro::Task<BinaryBodyResponse> fetchRoutingBlob(RuleBlobApi& api, std::string airportId,
                                                 std::optional<std::string> etag, std::string sha256,
                                                 std::string version) {
  const std::string airport = trimmed(airportId);
  const std::string trimmedVersion = trimmed(version);
  // Lower-cased so that the file name and the expected digest use one spelling, whatever case the
  // caller passed.
  const std::string digest = toLowerAscii(trimmed(sha256));
  if (!isIdentity(airport) || !isIdentity(trimmedVersion) || !isDigest(digest))
    throw HttpException("invalid V3 routing blob identity");
  AuthApi::V3BlobRequest request;
  // The file name carries only the first 32 digits of the digest: version "m1" gives "m1.<32
  // digits>.rlrb". The full digest travels separately in expectedDigest.
  request.uri = requestUri(api, {"api", "v3", "client", "rules", "routing", airport,
                                 trimmedVersion + "." + digest.substr(0, 32) + ".rlrb"});
  request.airportId = airport;
  request.etag = std::move(etag);
  request.expectedDigest = digest;
  request.limit = kRoutingBlobLimit;
  auto fetching = AuthApi::fetchV3Blob(api, std::move(request));
  co_return co_await std::move(fetching);
}

}  // namespace kq::V3RuleBlob
