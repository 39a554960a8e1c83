/*
 * Status records for the hardware id and for a device id migration, each with a one-line text
 * form. They hold data only, and by default they describe an absent id or an unavailable action.
 */
#pragma once
// Status records of the device identity: how the hardware id was obtained or read.
#include <cstdint>
#include <optional>
#include <string>

#include "client/foundation/enums/device_enums.h"

namespace kq {

struct HardwareIdentity {
  HardwareIdStatus status = HardwareIdStatus::absent;
  std::string via;     // the source that answered
  std::string detail;
  std::optional<std::string> sync;
  std::optional<std::string> kek;
  std::int64_t elapsedMs = 0;

  std::string toString() const {
    // An unset sync is left out altogether, while an unset kek prints as a dash: with both unset
    // and no time elapsed, the text ends in "kek=-, 0ms)".
    return "HardwareIdentity(" + std::string(enumName(status)) + ", via=" + via + ", detail=" + detail +
           (sync ? ", sync=" + *sync : "") + ", kek=" + kek.value_or("-") + ", " + std::to_string(elapsedMs) + "ms)";
  }
};

struct HardwareIdRead {
  HardwareIdStatus status = HardwareIdStatus::absent;
  std::string detail;

  std::string toString() const { return "HardwareIdRead(" + std::string(enumName(status)) + ", " + detail + ")"; }
};

struct DeviceIdMigrationRun {
  std::string outcome;
  DeviceIdMigrationAction action = DeviceIdMigrationAction::unavailable;

  // Only the outcome is printed; action has to be read from the field.
  std::string toString() const { return "DeviceIdMigrationRun(" + outcome + ")"; }
};

}  // namespace kq
