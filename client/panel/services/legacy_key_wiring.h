#pragma once
// The legacy transport's request keys as the panel side composes them.
namespace kq {

class AirportService;
class EncryptedHttpClient;
class KeyManager;

// Installs the legacy request keys on the key manager: registration through our HTTP client over
// the relay nodes and the built-in base URLs, with the panel's request contexts, the envelope
// extension headers and the airport service's configuration hand-over. The registration base URL
// starts as the built-in legacy endpoint.
void installLegacyRequestKeys(KeyManager& keys, EncryptedHttpClient& http, AirportService& airport);

}  // namespace kq
