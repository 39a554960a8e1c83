#pragma once
// Well-formed journal records for tests: every field valid, distinct digests per field, so a
// test changes exactly the field it is about.
#include <cstdint>
#include <optional>
#include <string>

#include "client/system_route/egress/egress_records.h"

namespace kq::test {

inline std::string hex64(char c) { return std::string(64, c); }

inline EgressIntent sampleIntent(std::string operationId = "op-1",
                                 TransactionalEgressHostPhase phase = TransactionalEgressHostPhase::pending,
                                 std::optional<std::int64_t> generation = std::nullopt) {
  EgressIntent intent;
  intent.phase = phase;
  intent.operationId = std::move(operationId);
  intent.stableNodeId = hex64('a');
  intent.accountScope = hex64('b');
  intent.airportScope = hex64('c');
  intent.scopeId = "sha256:" + hex64('d');
  intent.configFingerprint = "hmac-sha256:" + hex64('e');
  intent.generationId = generation;
  return intent;
}

inline DurableSelectedNode sampleSelected(char node = 'a') {
  return DurableSelectedNode{hex64(node), hex64('b'), hex64('c'), "sha256:" + hex64('d')};
}

}  // namespace kq::test
