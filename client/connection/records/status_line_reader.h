#pragma once
// The first line of a reply, read as its bytes arrive (`readStatusLine`). Received bytes are
// buffered until they hold CR LF, and the text before the first CR LF is the line. More than
// 4096 bytes without CR LF give an empty line; an error or the end of the stream before a line
// give none. It completes once; whatever arrives later changes nothing. UI thread only.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <qcoro/qcorotask.h>

#include "client/foundation/async/shared_task.h"

class QAbstractSocket;

namespace kq {

class StatusLineReader {
 public:
  static constexpr std::size_t kMaxBytes = 4096;

  StatusLineReader() = default;
  StatusLineReader(const StatusLineReader&) = delete;
  StatusLineReader& operator=(const StatusLineReader&) = delete;

  void feed(std::string_view bytes);
  void endOfStream();
  void fail();

  bool done() const { return done_; }
  // Meaningful once done: the line, an empty text for an over-long one, none without a line.
  const std::optional<std::string>& line() const { return line_; }
  // Completes with line() once the reader is done.
  QCoro::Task<std::optional<std::string>> result() const;

 private:
  void finish(std::optional<std::string> line);

  std::string buffer_;
  bool done_ = false;
  std::optional<std::string> line_;
  Completer<std::optional<std::string>> completer_;
};

// Reads the status line of a reply from a connected socket: the bytes already buffered and those
// that arrive, until a line, the end of the stream or an error. Bounds in time are the caller's.
QCoro::Task<std::optional<std::string>> readStatusLine(QAbstractSocket& socket);

}  // namespace kq
