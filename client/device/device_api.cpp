/*
 * Passes each device action to the action client under its panel name and returns the client's
 * task directly. Parameters are moved into the query, and answers come back as raw JSON, unchecked
 * here. Only registering and removing take a commit hook, which is handed on with the call.
 */
#include "client/device/device_api.h"

namespace kq::AuthApi {

QCoro::Task<nlohmann::ordered_json> deviceRegister(ActionClient& actions, nlohmann::ordered_json params,
                                                   MutationResultCallback commit) {
  return actions.query("device.register", std::move(params), std::move(commit));
}

QCoro::Task<nlohmann::ordered_json> deviceHeartbeat(ActionClient& actions, nlohmann::ordered_json params) {
  return actions.query("device.heartbeat", std::move(params));
}

QCoro::Task<nlohmann::ordered_json> deviceList(ActionClient& actions, nlohmann::ordered_json params) {
  return actions.query("device.list", std::move(params));
}

QCoro::Task<nlohmann::ordered_json> deviceRemove(ActionClient& actions, nlohmann::ordered_json params,
                                                 MutationResultCallback commit) {
  return actions.query("device.remove", std::move(params), std::move(commit));
}

}  // namespace kq::AuthApi
