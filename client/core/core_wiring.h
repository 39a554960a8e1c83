#pragma once

namespace kq {

// The native core binding's start-up part, run first, before any other thread of the app: the
// local daemon's signing secret exists from then on (each daemon session renews its value).
void wireCore();

}  // namespace kq
