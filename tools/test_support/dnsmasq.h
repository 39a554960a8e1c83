#pragma once
// A real dnsmasq on a loopback port answering only its own records, for resolver tests:
//
//   kq::test::Dnsmasq dns({"api.test,127.0.1.1", "api.test,fd00::1"});   // --host-record entries
//   ... query 127.0.0.1:dns.port ...
//   dns.queries("A", "api.test")   // how many A queries for api.test have arrived
#include <cstdint>
#include <string>
#include <vector>

#include <QtCore/QByteArray>
#include <QtCore/QProcess>

namespace kq::test {

// A loopback port free for UDP and TCP alike: dnsmasq listens on both, so a parallel test's TCP
// listener on the same number would stop it from starting.
std::uint16_t freeDnsPort();

class Dnsmasq {
 public:
  explicit Dnsmasq(const std::vector<std::string>& records);
  ~Dnsmasq();
  Dnsmasq(const Dnsmasq&) = delete;
  Dnsmasq& operator=(const Dnsmasq&) = delete;

  // Queries of `type` ("A", "AAAA") for `name` that dnsmasq has logged so far.
  int queries(const std::string& type, const std::string& name);

  std::uint16_t port;
  QProcess process;
  QByteArray output;
};

}  // namespace kq::test
