#pragma once
// The authenticated download of a V3 binary blob (rule subscription blobs, lane artefacts, the
// routing-rules pack): bearer token with the airport, device and key ids, no redirects, 30 s for
// the whole request, the body counted against its limit as it arrives (after gzip inflation),
// verified against its SHA-256 and digest header, and returned only while the scope it began in
// still holds.
#include <cstddef>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "client/routing/downloads/binary_body_response.h"
#include "client/routing/downloads/rule_blob_api.h"

namespace kq::AuthApi {

struct V3BlobRequest {
  std::string uri;       // https, under the airport's V3 origin
  std::string airportId; // sent as "X-Airport-ID" and held against the current airport
  std::optional<std::string> etag;  // "If-None-Match" when not empty
  std::string expectedDigest;       // lower-case hex SHA-256 of the body
  std::size_t limit = 0;            // bytes, 1 ... ceiling
  std::optional<std::string> expectedHeaderDigest;  // none: expectedDigest
  std::size_t ceiling = 4194304;
  std::string digestHeader = "x-rlrb-sha256";
  bool digestHeaderRequired = false;
  std::string accept = "application/vnd.tessoran.rules+bin, application/octet-stream";
};

// RuleBlobNotModified on 304; HttpException with the fixed texts of each refusal; TimeoutException
// "V3 rule blob request deadline exceeded"; transport failures of the client pass through.
QCoro::Task<BinaryBodyResponse> fetchV3Blob(RuleBlobApi& api, V3BlobRequest request);

// GET /api/v3/client/rules/subscription/<sha256>.rlrb of the airport, up to 10 MiB; HttpException
// "invalid V3 subscription blob identity" or "invalid V3 subscription airport identity" before any
// request.
QCoro::Task<BinaryBodyResponse> fetchRuleSubscriptionBlob(RuleBlobApi& api, std::string airportId, std::string sha256);

}  // namespace kq::AuthApi
