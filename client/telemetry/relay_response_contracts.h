#pragma once
// What the panel's relay operations must answer in "d": one predicate per operation. The panel
// client rejects a relay answer whose data its operation's predicate refuses.
#include <functional>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace kq {

using RelayResponseContract = std::function<bool(const nlohmann::ordered_json& data)>;

const std::map<std::string, RelayResponseContract>& relayResponseContracts();

}  // namespace kq
