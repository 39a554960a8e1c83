/*
 * Answers each request either with a refusal or with a tunnel to a local port. serve reads the
 * head, records its first line under the mutex, and then, for a CONNECT with status 200, copies
 * bytes in both directions, using a second thread for the client's side. The tunnel ends when
 * either side closes or fails.
 */
#include "tools/test_support/connect_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace kq::test {

ConnectProxy::ConnectProxy(int status)
    : status_(status), server_([this](LoopbackConnection& client) { serve(client); }) {}

std::vector<std::string> ConnectProxy::requestLines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

void ConnectProxy::serve(LoopbackConnection& client) {
  const std::string head = client.readUntil("\r\n\r\n");
  const std::string line = head.substr(0, head.find("\r\n"));
  {
    std::lock_guard lock(mutex_);
    // Recorded before any answer is written, so a client that has its answer finds its line in
    // requestLines().
    lines_.push_back(line);
  }
  if (status_ != 200 || !line.starts_with("CONNECT ")) {
    client.write("HTTP/1.1 " + std::to_string(status_) + " Refused\r\nContent-Length: 0\r\n\r\n");
    client.close();
    return;
  }
  // "CONNECT " is 8 characters long: "CONNECT localhost:8443 HTTP/1.1" gives "localhost:8443", and
  // the text after the last colon gives port 8443.
  const std::string target = line.substr(8, line.find(' ', 8) - 8);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(target.substr(target.rfind(':') + 1))));
  const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(upstream);
    throw std::runtime_error("connect proxy: the target refused");
  }
  client.write("HTTP/1.1 200 Connection established\r\n\r\n");
  // Client to target until the client closes, which ends the tunnel; target to client on this thread.
  std::thread up([&client, upstream] {
    try {
      for (std::string bytes = client.read(); !bytes.empty(); bytes = client.read()) {
        if (::send(upstream, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) break;
      }
    } catch (const std::exception&) {
    }
    ::shutdown(upstream, SHUT_RDWR);  // the client is gone: so is the tunnel
  });
  char buffer[65536];
  for (ssize_t n; (n = ::recv(upstream, buffer, sizeof buffer, 0)) > 0;) {
    // An exception must not leave this function while `up` is joinable, as destroying such a
    // thread ends the whole program.
    try {
      client.write(std::string_view(buffer, static_cast<std::size_t>(n)));
    } catch (const std::exception&) {
      break;
    }
  }
  client.close();
  // The thread uses both `client` and `upstream`, so it must end before the descriptor is closed.
  up.join();
  ::close(upstream);
}

}  // namespace kq::test
