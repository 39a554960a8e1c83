#pragma once
// The texts by which failures are recognised. The classifiers read failures as text (many arrive as
// text from the platform or the native core), so the layers that raise them — the own network stack
// and the native core binding — use exactly these words. Matching is case-insensitive (ASCII).
#include <string_view>

namespace kq::phrases {

// Host name resolution failed. Raised as SocketException(std::string(kFailedHostLookup) + ": '" + host + "'").
inline constexpr std::string_view kFailedHostLookup = "Failed host lookup";
inline constexpr std::string_view kNoAddressForHostname = "No address associated with hostname";
// Connection attempts (socket failure messages).
inline constexpr std::string_view kConnectionRefused = "Connection refused";
inline constexpr std::string_view kConnectionReset = "Connection reset by peer";
inline constexpr std::string_view kConnectionTimedOut = "Connection timed out";
inline constexpr std::string_view kNetworkUnreachable = "Network is unreachable";
inline constexpr std::string_view kHostUnreachable = "Host is unreachable";
inline constexpr std::string_view kNetworkDown = "Network is down";
inline constexpr std::string_view kCannotAssignAddress = "Cannot assign requested address";
inline constexpr std::string_view kOperationNotPermitted = "Operation not permitted";
inline constexpr std::string_view kBrokenPipe = "Broken pipe";
inline constexpr std::string_view kConnectionClosed = "Connection closed";
// TLS: the peer closed the connection during the handshake.
inline constexpr std::string_view kTlsHandshakeEof = "TLS handshake EOF";
inline constexpr std::string_view kHandshakeTerminated = "Connection terminated during handshake";
inline constexpr std::string_view kCertificateVerifyFailed = "CERTIFICATE_VERIFY_FAILED";
// The native core's HTTP client puts this marker into the text of its connect errors.
inline constexpr std::string_view kCoreConnectErrorMarker = "hyper_util::client::legacy::Error(Connect";
// Redirects the own HTTP client refuses to follow.
inline constexpr std::string_view kRedirectRefused = "redirect refused";
inline constexpr std::string_view kTooManyRedirects = "too many redirects";

// Native core binding and core start (client error codes).
inline constexpr std::string_view kCoreLibraryLoadFailed = "Failed to load Mird core library";
inline constexpr std::string_view kCoreRuntimeInitFailed = "Mird runtime initialization failed";
inline constexpr std::string_view kCoreConnectionFailed = "core connection failed";
inline constexpr std::string_view kRuntimeNotInitialized = "runtime not initialized";
inline constexpr std::string_view kEngineAlreadyRunning = "engine already running";
inline constexpr std::string_view kCorePanic = "panic";
inline constexpr std::string_view kCoreDead = "core_dead";
inline constexpr std::string_view kCoreStartTimeout = "core_start_timeout";
inline constexpr std::string_view kCapabilityMissing = "capability_missing";
inline constexpr std::string_view kFailedToBuildInstance = "failed to build instance";
inline constexpr std::string_view kFailedToParseConfig = "failed to parse config";
inline constexpr std::string_view kLocalPortInUse = "Local proxy port already in use";  // then ": " and the ports
inline constexpr std::string_view kListenerBindRefused = "Local proxy listener bind refused";
inline constexpr std::string_view kListenerFailedToStart = "listener failed to start";
inline constexpr std::string_view kLocalDnsServerFailed = "Local DNS server failed to start";

}  // namespace kq::phrases
