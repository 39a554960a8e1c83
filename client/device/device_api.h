#pragma once
// The device actions of the panel API's account facade: stateless calls over the action client.
// "device.register" and "device.remove" are durable effect mutations, so their hook runs once the
// panel accepted the call and before its journal record is dropped.
#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/panel/action_client.h"

namespace kq::AuthApi {

QCoro::Task<nlohmann::ordered_json> deviceRegister(ActionClient& actions, nlohmann::ordered_json params,
                                                   MutationResultCallback commit);
QCoro::Task<nlohmann::ordered_json> deviceHeartbeat(ActionClient& actions, nlohmann::ordered_json params);
QCoro::Task<nlohmann::ordered_json> deviceList(ActionClient& actions, nlohmann::ordered_json params);
QCoro::Task<nlohmann::ordered_json> deviceRemove(ActionClient& actions, nlohmann::ordered_json params,
                                                 MutationResultCallback commit);

}  // namespace kq::AuthApi
