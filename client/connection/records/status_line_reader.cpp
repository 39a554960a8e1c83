/*
 * Collects socket bytes until the first line is complete and hands it to an awaiting coroutine.
 * readStatusLine connects the socket's signals to a reader, whose paths all end in finish(), where
 * the first result wins.
 */
#include "client/connection/records/status_line_reader.h"

#include <memory>
#include <utility>
#include <vector>

#include <QtNetwork/QAbstractSocket>

namespace kq {

void StatusLineReader::feed(std::string_view bytes) {
  if (done_) return;
  // A CR at the end of one chunk may meet its LF in the next: search from one byte back.
  const std::size_t from = buffer_.empty() ? 0 : buffer_.size() - 1;
  buffer_.append(bytes);
  const auto end = buffer_.find("\r\n", from);
  if (end != std::string::npos) {
    finish(buffer_.substr(0, end));
  } else if (buffer_.size() > kMaxBytes) {
    // Reached only when no CR LF was found, so a longer chunk that holds one still gives its line.
    finish(std::string());
  }
}

void StatusLineReader::endOfStream() { finish(std::nullopt); }

void StatusLineReader::fail() { finish(std::nullopt); }

void StatusLineReader::finish(std::optional<std::string> line) {
  // An error is often followed by a disconnect; the second call must not replace the result.
  if (done_) return;
  done_ = true;
  line_ = std::move(line);
  buffer_.clear();
  buffer_.shrink_to_fit();
  // Resumes the reader's awaiter on a later turn, never inside the socket's signal.
  completer_.completeLater(line_);
}

QCoro::Task<std::optional<std::string>> StatusLineReader::result() const {
  co_return co_await completer_.future();
}

QCoro::Task<std::optional<std::string>> readStatusLine(QAbstractSocket& socket) {
  auto reader = std::make_shared<StatusLineReader>();
  auto pull = [reader, &socket] {
    const QByteArray bytes = socket.readAll();
    reader->feed(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
  };
  // Disconnects when the coroutine's frame goes, however it ends, so no handler uses the socket
  // reference afterwards.
  struct Connections {
    std::vector<QMetaObject::Connection> list;
    ~Connections() {
      for (const auto& c : list) QObject::disconnect(c);
    }
  } connections;
  connections.list.push_back(QObject::connect(&socket, &QIODevice::readyRead, pull));
  connections.list.push_back(QObject::connect(&socket, &QAbstractSocket::disconnected, [reader, pull] {
    // Takes the bytes still buffered first, so a line that came with the close counts.
    pull();
    reader->endOfStream();
  }));
  connections.list.push_back(
      QObject::connect(&socket, &QAbstractSocket::errorOccurred, [reader, pull](QAbstractSocket::SocketError) {
        pull();
        reader->fail();
      }));
  // Bytes that arrived before the connections were made may raise no further readyRead.
  pull();
  // A socket that has already disconnected sends no more signals, and the await below would never
  // finish.
  if (socket.state() != QAbstractSocket::ConnectedState) reader->endOfStream();
  co_return co_await reader->result();
}

}  // namespace kq
