#pragma once
// Where a session's engine serves its API (handlers, routing, counters): a Unix socket that only
// this user can open. It is made "0600" in this user's 0700 folder, never in the abstract
// namespace, which every local user reaches, and it is named after the host process, so that
// hosts side by side never meet.
#include <string>

namespace zuv {

class ApiSocket {
 public:
  // Removes what a killed session left: of a host that had this pid, or of hosts that are gone.
  // Throws std::runtime_error when the folder cannot be had or the path is too long for a socket.
  ApiSocket();
  ~ApiSocket();  // removes the socket and the engine's lock file beside it
  ApiSocket(const ApiSocket&) = delete;
  ApiSocket& operator=(const ApiSocket&) = delete;

  const std::string& path() const { return path_; }
  // The engine's listen address: the path with the permissions the engine gives the socket.
  std::string listenAddress() const { return path_ + ",0600"; }
  bool accepts() const;

 private:
  std::string path_;
};

}  // namespace zuv
