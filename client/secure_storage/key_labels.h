#pragma once
// Fixed ASCII labels of the client key material that the panel shares: the refresh proof's
// transcript label and the prefix of the refresh credentials the panel issues. Both sides must use
// the same values.
#include <string_view>

namespace kq::key_labels {

inline constexpr std::string_view kRefreshTranscript = "tessoran/client-key-refresh/v1";
inline constexpr std::string_view kRefreshCredentialPrefix = "rcr_";

}  // namespace kq::key_labels
