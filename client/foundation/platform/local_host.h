#pragma once
// Hosts on this machine or on the usual private home networks. Addresses the client hands to the
// desktop's browser must not name one: whatever listens there is not the service the panel meant.
#include <string_view>

namespace kq {

// Case-insensitive: "localhost", "::1", and names starting "127.", "10." or "192.168.".
bool isLocalNetworkHost(std::string_view host);

}  // namespace kq
