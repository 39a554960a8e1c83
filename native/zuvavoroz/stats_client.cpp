#include "native/zuvavoroz/stats_client.h"

#include <cerrno>
#include <cstring>
#include <string_view>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zuv {
namespace {

constexpr uint8_t kData = 0x0, kHeaders = 0x1, kRstStream = 0x3, kSettings = 0x4, kPing = 0x6, kGoAway = 0x7;
constexpr uint8_t kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4;

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

std::string frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string out;
  uint32_t length = static_cast<uint32_t>(payload.size());
  out.push_back(static_cast<char>(length >> 16));
  out.push_back(static_cast<char>(length >> 8));
  out.push_back(static_cast<char>(length));
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(flags));
  out.push_back(static_cast<char>((stream >> 24) & 0x7F));
  out.push_back(static_cast<char>(stream >> 16));
  out.push_back(static_cast<char>(stream >> 8));
  out.push_back(static_cast<char>(stream));
  out.append(payload);
  return out;
}

// HPACK string literal without Huffman coding; every string here is shorter than 127 bytes.
void literal(std::string& out, std::string_view text) {
  out.push_back(static_cast<char>(text.size()));
  out.append(text);
}

std::string requestHeaders(int port) {
  std::string block;
  block.push_back(static_cast<char>(0x83));  // :method POST (static index 3)
  block.push_back(static_cast<char>(0x86));  // :scheme http (static index 6)
  block.push_back(0x04);                     // :path, literal value, not indexed
  literal(block, "/v2ray.core.app.stats.command.StatsService/QueryStats");
  block.push_back(0x01);                     // :authority
  literal(block, "127.0.0.1:" + std::to_string(port));
  block.push_back(0x0F);                     // content-type (static index 31)
  block.push_back(0x10);
  literal(block, "application/grpc");
  block.push_back(0x00);                     // te, new name
  literal(block, "te");
  literal(block, "trailers");
  return block;
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool readExact(int fd, char* out, size_t size, std::chrono::steady_clock::time_point deadline) {
  while (size > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    ssize_t n = ::recv(fd, out, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool varint(std::string_view& in, uint64_t& value) {
  value = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (in.empty()) return false;
    auto byte = static_cast<uint8_t>(in.front());
    in.remove_prefix(1);
    value |= static_cast<uint64_t>(byte & 0x7F) << shift;
    if (!(byte & 0x80)) return true;
  }
  return false;
}

bool skipField(std::string_view& in, uint64_t key) {
  uint64_t value = 0;
  switch (key & 7) {
    case 0: return varint(in, value);
    case 1: if (in.size() < 8) return false; in.remove_prefix(8); return true;
    case 2: if (!varint(in, value) || value > in.size()) return false; in.remove_prefix(value); return true;
    case 5: if (in.size() < 4) return false; in.remove_prefix(4); return true;
    default: return false;
  }
}

// QueryStatsResponse { repeated Stat stat = 1; }  Stat { string name = 1; int64 value = 2; }
bool parseResponse(std::string_view in, std::map<std::string, int64_t>& out) {
  while (!in.empty()) {
    uint64_t key = 0;
    if (!varint(in, key)) return false;
    if (key != ((1 << 3) | 2)) {
      if (!skipField(in, key)) return false;
      continue;
    }
    uint64_t length = 0;
    if (!varint(in, length) || length > in.size()) return false;
    std::string_view stat = in.substr(0, length);
    in.remove_prefix(length);
    std::string name;
    int64_t value = 0;
    while (!stat.empty()) {
      uint64_t field = 0;
      if (!varint(stat, field)) return false;
      if (field == ((1 << 3) | 2)) {
        uint64_t size = 0;
        if (!varint(stat, size) || size > stat.size()) return false;
        name.assign(stat.substr(0, size));
        stat.remove_prefix(size);
      } else if (field == ((2 << 3) | 0)) {
        uint64_t raw = 0;
        if (!varint(stat, raw)) return false;
        value = static_cast<int64_t>(raw);
      } else if (!skipField(stat, field)) {
        return false;
      }
    }
    out[name] = value;
  }
  return true;
}

}  // namespace

std::optional<std::map<std::string, int64_t>> queryEngineStats(int port, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.fd() < 0) return std::nullopt;
  int one = 1;
  ::setsockopt(socket.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return std::nullopt;

  std::string request = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  request += frame(kSettings, 0, 0, {});
  request += frame(kHeaders, kEndHeaders, 1, requestHeaders(port));
  // An empty QueryStatsRequest: every counter, no reset. gRPC prefix: uncompressed, length 0.
  request += frame(kData, kEndStream, 1, std::string(5, '\0'));
  if (!sendAll(socket.fd(), request)) return std::nullopt;

  std::string message;
  for (;;) {
    char header[9];
    if (!readExact(socket.fd(), header, sizeof header, deadline)) return std::nullopt;
    uint32_t length = (static_cast<uint8_t>(header[0]) << 16) | (static_cast<uint8_t>(header[1]) << 8) |
                      static_cast<uint8_t>(header[2]);
    auto type = static_cast<uint8_t>(header[3]);
    auto flags = static_cast<uint8_t>(header[4]);
    uint32_t stream = ((static_cast<uint8_t>(header[5]) & 0x7F) << 24) | (static_cast<uint8_t>(header[6]) << 16) |
                      (static_cast<uint8_t>(header[7]) << 8) | static_cast<uint8_t>(header[8]);
    if (length > (1u << 24)) return std::nullopt;
    std::string payload(length, '\0');
    if (length && !readExact(socket.fd(), payload.data(), length, deadline)) return std::nullopt;
    if (type == kSettings && !(flags & kAck)) {
      if (!sendAll(socket.fd(), frame(kSettings, kAck, 0, {}))) return std::nullopt;
    } else if (type == kPing && !(flags & kAck)) {
      if (!sendAll(socket.fd(), frame(kPing, kAck, 0, payload))) return std::nullopt;
    } else if (type == kGoAway || (type == kRstStream && stream == 1)) {
      return std::nullopt;
    } else if (type == kData && stream == 1) {
      std::string_view data(payload);
      if (flags & 0x8) {  // padded
        if (data.empty() || static_cast<uint8_t>(data[0]) + 1u > data.size()) return std::nullopt;
        data = data.substr(1, data.size() - 1 - static_cast<uint8_t>(data[0]));
      }
      message.append(data);
    }
    if (stream == 1 && (type == kData || type == kHeaders) && (flags & kEndStream)) break;
  }
  // One gRPC message: flag byte, 4-byte length, protobuf body.
  if (message.size() < 5 || message[0] != 0) return std::nullopt;
  uint32_t size = (static_cast<uint8_t>(message[1]) << 24) | (static_cast<uint8_t>(message[2]) << 16) |
                  (static_cast<uint8_t>(message[3]) << 8) | static_cast<uint8_t>(message[4]);
  if (size != message.size() - 5) return std::nullopt;
  std::map<std::string, int64_t> stats;
  if (!parseResponse(std::string_view(message).substr(5), stats)) return std::nullopt;
  return stats;
}

}  // namespace zuv
