/*
 * Gives tests a bootstrap document to serve and the TLS servers to serve it from. BootstrapPeers
 * starts the servers with certificates from its own CA and builds transports whose clients are
 * given that CA as their trust root. Since the document names its API origin, a test usually needs
 * the peers first, then a document made with one of their origins, then a transport over the
 * candidates.
 */
#pragma once
// Test peers of the airport's bootstrap: a valid bootstrap document for the test airport, TLS
// loopback origins signed by a test CA, and bootstrap transports whose racing HTTP clients trust it.
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/net/address_hint_http_client.h"
#include "client/net/platform_http_client_defaults.h"
#include "client/net/rhttp_client.h"
#include "client/net/secure_socket_context.h"
#include "client/panel/bootstrap_client.h"
#include "tools/test_support/http_server.h"
#include "tools/test_support/test_certs.h"

namespace kq::test {

inline constexpr const char* kTestAirportId = "AIRPORT_00000000000A";

// apiOrigin becomes the sole entry of both api_domains and bootstrap_domains. Pass a running
// server's origin if the client is to go on to call the API named in the document.
inline nlohmann::ordered_json validBootstrapDocument(const std::string& apiOrigin = "https://127.0.0.1:1") {
  nlohmann::ordered_json branding{{"theme_version", 1}, {"app_name", "Test"}, {"button_style", "default"},
                                  {"home_layout", "default"}};
  for (const char* key : {"primary_color", "secondary_color", "accent_color", "gradient_start", "gradient_end",
                          "light_canvas_color", "light_surface_color", "light_surface_raised_color",
                          "light_border_color", "surface_color", "card_color", "sidebar_color", "text_primary_color",
                          "text_secondary_color", "success_color", "warning_color", "error_color",
                          "latency_low_color", "latency_medium_color", "latency_high_color"})
    branding[key] = "#5B59C9";
  // These keys are present with a null value, which a parser can tell apart from a missing key.
  for (const char* key : {"logo_url", "help_url", "terms_url", "privacy_url", "support_url", "website_url",
                          "telegram_url"})
    branding[key] = nullptr;
  // In nlohmann's brace lists, a list made up of pairs that start with a string becomes an object,
  // and other lists become arrays, so {apiOrigin} is an array of one. An empty list would not make
  // an array, which is why dns_list calls array() explicitly.
  return {{"api_version", "v3"},
          {"schema", "client-bootstrap@1"},
          {"links", {{"client_contract", "/api/v3/client/contract"}}},
          {"config",
           {{"service_id", kTestAirportId},
            {"service_name", "Test Airport"},
            {"panel_type", nullptr},
            {"invite_domain", nullptr},
            {"dns_list", nlohmann::ordered_json::array()},
            {"api_domains", {apiOrigin}},
            {"bootstrap_domains", {apiOrigin}},
            {"features",
             {{"enable_register", true}, {"enable_payment", true}, {"enable_invite", true}, {"enable_checkin", true},
              {"enable_transfer", false}, {"email_verify", false}, {"send_verify", true}, {"recaptcha_enable", false},
              {"cs_enabled", false}, {"max_devices", 3}, {"recaptcha_site_key", nullptr}}},
            {"branding", branding},
            {"subscription", {{"update_interval", 3600}, {"formats", {"clash", "v2ray"}}, {"auto_update", true}}},
            {"announcement", nullptr}}}};
}

inline HttpResponse jsonAnswer(const nlohmann::ordered_json& body) { return HttpResponse::json(200, body.dump()); }

// TLS origins on 127.0.0.1 and HTTP clients that trust their CA.
class BootstrapPeers {
 public:
  // The clients' race staggers on `clock`.
  BootstrapPeers(std::size_t origins, Clock& clock) : clock_(clock), tls_(ca_.certificate().certPem), defaults_(tls_) {
    // Every server gets its own certificate from the one CA, so a client that trusts the CA
    // accepts all of them.
    for (std::size_t i = 0; i < origins; ++i)
      servers_.push_back(std::make_unique<HttpServer>(TlsServerOptions{.certificate = ca_.issue()}));
  }
  // An index past the last server throws std::out_of_range, here and in origin().
  HttpServer& server(std::size_t i) { return *servers_.at(i); }
  std::string origin(std::size_t i) const { return "https://127.0.0.1:" + std::to_string(servers_.at(i)->port()); }
  std::vector<std::string> origins() const {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < servers_.size(); ++i) out.push_back(origin(i));
    return out;
  }
  // The candidates are used as given, so a test can reorder them or add an origin that no server
  // here answers.
  BootstrapTransport transport(std::vector<std::string> candidates) {
    return BootstrapTransport{std::move(candidates), AddressHintHttpClient::factory(defaults_, noReality_, clock_)};
  }
  BootstrapTransport transport() { return transport(origins()); }

 private:
  Clock& clock_;
  NoApiRealityRoute noReality_;
  // The CA comes before tls_, which takes its certificate, and tls_ before defaults_, which is
  // built on it. Members initialise in this order whatever the constructor's list says.
  TestCa ca_;
  SecureSocketContextProvider tls_;
  PlatformHttpClientDefaults defaults_;
  std::vector<std::unique_ptr<HttpServer>> servers_;
};

}  // namespace kq::test
