#pragma once
// The branding's production wiring: every configuration the process-wide airport service applies
// hands its branding to the shell's branding feed, which the root app, the window title, the tray
// and the home screen follow.
namespace kq {

class AirportBrandingFeed;
struct AirportConfig;

// The feed takes the configuration's branding; UI thread.
void publishAirportBranding(const AirportConfig& config, AirportBrandingFeed& feed);

void wireAirportBranding();

}  // namespace kq
