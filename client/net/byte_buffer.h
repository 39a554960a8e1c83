#pragma once
// A byte queue that is appended at the back and consumed from the front without moving the rest
// on every read (the response parser takes many small pieces off a large buffer).
#include <cstddef>
#include <string>
#include <string_view>

namespace kq {

class ByteBuffer {
 public:
  void append(std::string_view bytes) { data_.append(bytes); }
  std::string_view view() const { return std::string_view(data_).substr(start_); }
  std::size_t size() const { return data_.size() - start_; }
  bool empty() const { return size() == 0; }
  std::string take(std::size_t n) {
    std::string out = data_.substr(start_, n);
    consume(n);
    return out;
  }
  void consume(std::size_t n) {
    start_ += n;
    if (start_ >= data_.size()) {
      clear();
    } else if (start_ > 65536 && start_ * 2 > data_.size()) {
      data_.erase(0, start_);
      start_ = 0;
    }
  }
  void clear() {
    data_.clear();
    start_ = 0;
  }

 private:
  std::string data_;
  std::size_t start_ = 0;
};

}  // namespace kq
