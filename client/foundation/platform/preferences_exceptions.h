#pragma once
// Failures of the preferences store.
#include <string>

#include "client/foundation/errors/platform_exceptions.h"

namespace kq {

// The preferences file exists but is not a JSON object (empty, byte-order mark, bad UTF-8, bad
// JSON, another top-level value). It is a format error, so recovery can tell it from I/O failures.
class PreferencesFormatException : public FormatException {
 public:
  PreferencesFormatException(const std::string& message, std::string path)
      : FormatException(message), path_(std::move(path)) {}
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A typed read of a value stored with another type.
KQ_MESSAGE_EXCEPTION(PreferencesTypeException);

}  // namespace kq
