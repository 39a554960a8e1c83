/*
 * Turns the callback-style geometry channel into awaitable calls and its loosely typed replies
 * into checked rectangles. The public methods all send through `invoke`, which resumes the caller
 * with the reply or throws the matching exception. Messages carry x, y, width and height while the
 * rest of the client works with four edges, so conversion happens on both ways. Replies are read
 * leniently, with unusable data dropped; an outgoing rectangle is checked strictly.
 */
#include "client/shell/desktop/window_geometry_client.h"

#include <cmath>

#include "client/foundation/async/shared_task.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "runner/embedding/app_entry.h"

namespace kq {

namespace {

using desktop::PhysicalRect;

// Accepts both integer widths as well as double, because a value stored as one of these types is
// not found when asked for as another. Text is not converted: "0" gives none.
std::optional<double> finiteEntry(const EncodableMap& map, const char* key) {
  const auto it = map.find(EncodableValue(key));
  if (it == map.end()) return std::nullopt;
  std::optional<double> value;
  if (const auto* i32 = it->second.getIf<std::int32_t>()) value = *i32;
  else if (const auto* i64 = it->second.getIf<std::int64_t>()) value = static_cast<double>(*i64);
  else if (const auto* f64 = it->second.getIf<double>()) value = *f64;
  if (!value || !std::isfinite(*value)) return std::nullopt;
  return value;
}

// A missing key, the number 1 or a string such as "yes" all count as false.
bool exactlyTrue(const EncodableMap& map, const char* key) {
  const auto it = map.find(EncodableValue(key));
  if (it == map.end()) return false;
  const bool* flag = it->second.getIf<bool>();
  return flag && *flag;
}

// The rectangle of {"x", "y", "width", "height"}; none unless all four are finite and it is valid.
std::optional<PhysicalRect> rectOf(const EncodableMap& map) {
  const auto x = finiteEntry(map, "x"), y = finiteEntry(map, "y"), w = finiteEntry(map, "width"),
             h = finiteEntry(map, "height");
  if (!x || !y || !w || !h) return std::nullopt;
  // Finite inputs can still add up to an infinite edge, and a zero or negative size gives no area,
  // so the result is checked again. For example, x = -8 with width 1000 gives a right edge of 992.
  const PhysicalRect rect{*x, *y, *x + *w, *y + *h};
  if (!rect.valid()) return std::nullopt;
  return rect;
}

}  // namespace

WindowGeometryClient::WindowGeometryClient(BinaryMessenger& messenger) : channel_(messenger, kWindowGeometryChannel) {}

QCoro::Task<EncodableValue> WindowGeometryClient::invoke(std::string method, EncodableValue arguments) {
  Completer<EncodableValue> completer;
  const std::string channelName = channel_.name();
  // The callback owns copies of all it uses, so it does not reach into this coroutine's frame.
  // Completing its copy of the completer settles the future awaited below.
  channel_.invokeMethod(method, arguments, [completer, method, channelName](const MethodReply& reply) mutable {
    switch (reply.kind) {
      case MethodReply::Kind::success:
        completer.complete(reply.value);
        break;
      case MethodReply::Kind::error:
        // A failure is stored in the future and thrown at the caller's co_await, not inside the
        // channel's callback.
        completer.fail(std::make_exception_ptr(PlatformException(reply.errorCode, reply.errorMessage)));
        break;
      case MethodReply::Kind::notImplemented:
        completer.fail(std::make_exception_ptr(
            MissingPluginException("No implementation found for method " + method + " on channel " + channelName)));
        break;
    }
  });
  co_return co_await completer.future();
}

QCoro::Task<std::vector<desktop::WorkArea>> WindowGeometryClient::getPhysicalDisplayWorkAreas() {
  const EncodableValue reply = co_await invoke("getPhysicalDisplayWorkAreas");
  std::vector<desktop::WorkArea> areas;
  const auto* list = reply.getIf<EncodableList>();
  if (!list) co_return areas;
  for (const auto& entry : *list) {
    const auto* map = entry.getIf<EncodableMap>();
    if (!map) continue;
    // One bad entry does not cost the others, and the reply's order is kept, which fitToWorkAreas
    // uses to settle ties and fallbacks.
    if (const auto rect = rectOf(*map)) areas.push_back(desktop::WorkArea{*rect, exactlyTrue(*map, "primary")});
  }
  co_return areas;
}

QCoro::Task<std::optional<desktop::WindowBoundsReading>> WindowGeometryClient::getPhysicalWindowBounds() {
  const EncodableValue reply = co_await invoke("getPhysicalWindowBounds");
  const auto* map = reply.getIf<EncodableMap>();
  if (!map) co_return std::nullopt;
  const auto rect = rectOf(*map);
  if (!rect) co_return std::nullopt;
  co_return desktop::WindowBoundsReading{*rect, exactlyTrue(*map, "minimized"), exactlyTrue(*map, "visible")};
}

QCoro::Task<bool> WindowGeometryClient::setPhysicalWindowBounds(desktop::PhysicalRect rect) {
  // Thrown inside a coroutine, so the caller sees it on awaiting the task.
  if (!rect.valid()) throw ArgumentError("bounds: must be a finite rectangle");
  // Edges become position and size, sent as doubles: {10, 20, 1010, 740} goes out as 10, 20, 1000,
  // 720.
  EncodableMap arguments{{EncodableValue("x"), EncodableValue(rect.left)},
                         {EncodableValue("y"), EncodableValue(rect.top)},
                         {EncodableValue("width"), EncodableValue(rect.width())},
                         {EncodableValue("height"), EncodableValue(rect.height())}};
  const EncodableValue reply = co_await invoke("setPhysicalWindowBounds", EncodableValue(std::move(arguments)));
  const bool* flag = reply.getIf<bool>();
  // An empty reply or the integer 0 is not a refusal and gives true.
  co_return !(flag && !*flag);
}

}  // namespace kq
