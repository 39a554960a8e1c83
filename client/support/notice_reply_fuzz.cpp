// The panel's notice list and any notice date: read without a crash, every map carries exactly its
// five keys and a date is only ever within the years a notice may carry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/values/value_readers.h"
#include "client/support/notice_item.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (const auto time = kq::parseNoticeTime(nlohmann::ordered_json(text)); time && kq::noticeDateText(time).empty())
    std::abort();
  nlohmann::ordered_json answer;
  try {
    answer = kq::decodeJson(text);
  } catch (const std::exception&) {
    return 0;
  }
  try {
    for (const auto& map : kq::noticeMapsOf(answer)) {
      if (map.size() != 5) std::abort();
      const kq::NoticeItem item = kq::NoticeItem::fromJson(map);
      (void)kq::noticeDateText(item.createdAt);
    }
  } catch (const kq::FormatException&) {
  }
  (void)kq::parseNoticeTime(answer);
  return 0;
}
