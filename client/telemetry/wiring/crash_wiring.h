#pragma once
// The production crash report service and the panel operation its uploads use.
#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

namespace kq {

class CrashReportService;
class NativeDumps;

// The process's report service (CrashReport::instance unless replaced) and its native dumps.
CrashReportService& crashReportService();
NativeDumps& nativeDumps();

namespace AuthApi {

// "client.crash.report" as a client observation; the answer is the checked acknowledgement.
QCoro::Task<nlohmann::ordered_json> reportCrash(nlohmann::ordered_json params);

}  // namespace AuthApi
}  // namespace kq
