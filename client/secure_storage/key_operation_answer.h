#pragma once
// The panel's answers to a client key registration or refresh: the accepted answer with the
// wrapped key, its record and (for a registration) the wrapped refresh credential; the rejections
// with their code and detail; and the refresh proof's transcript. Answers come from the network:
// every member is type-checked and bounded before use.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "client/secure_storage/byte_codec.h"
#include "client/secure_storage/crypto_service.h"
#include "client/secure_storage/identity_key_errors.h"
#include "client/secure_storage/key_manager.h"

namespace kq {

struct AcceptedKeyAnswer {
  Bytes key;  // 32 bytes
  ClientKeyRecord record;
  std::optional<std::string> refreshCredential;
};

// The "data" of an accepted answer, unwrapped with the operation's private key. FormatException
// "missing encrypted key", "missing encrypted refresh credential", "invalid refresh credential",
// "invalid key response"; StateError "invalid V3 AES key length". A refresh keeps the credential
// it was given.
AcceptedKeyAnswer acceptKeyAnswer(ClientIdentityOperationKind kind, const nlohmann::ordered_json& data,
                                  const RsaPrivateKey& privateKey, std::int64_t createdAt, std::int64_t now,
                                  std::optional<std::string> refreshCredential);

// The rejection of a non-accepted answer: its integer "code", and for 1003 the detail "clock_skew"
// or "key_proof" from "reason" or, failing that, the "message".
KeyOperationRejectedError rejectionOf(ClientIdentityOperationKind kind, const nlohmann::ordered_json& answer);

// Codes after which the journal entry is dropped (besides a rejected refresh proof).
bool rejectionDropsOperation(const KeyOperationRejectedError& error);

// The refresh proof's transcript: the label, a zero byte, then each field length-prefixed. None
// when an input is out of bounds.
std::optional<std::string> buildRefreshTranscript(const std::string& airportId, const std::string& deviceId,
                                                  const std::string& currentKeyId, const std::string& publicKeyText,
                                                  const std::string& operationId, std::int64_t createdAt,
                                                  std::int64_t timestamp);

}  // namespace kq
