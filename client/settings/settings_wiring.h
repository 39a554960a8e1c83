#pragma once
// The settings' production wiring: the LAN proxy credentials are kept in the process's secure
// store. The store is reached on first use, so it is not opened before the start-up's
// preferences recovery has run.
namespace kq {

void wireSettings();

}  // namespace kq
