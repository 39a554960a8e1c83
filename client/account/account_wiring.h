#pragma once
// The account's production wiring: the panel API reads the signed-in session and re-logs in
// through the account's own services. Runs before anything uses the panel.
namespace kq {

void wireAccount();

}  // namespace kq
