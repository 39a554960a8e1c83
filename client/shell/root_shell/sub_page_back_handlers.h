#pragma once
// The process-wide stack of back handlers of inner views: a page that opens an inner view (a
// detail inside a list) adds a handler while it is open; the shell's back action asks them from the
// last added to the first, and the first that answers true consumed it. UI thread only.
#include <functional>
#include <map>

namespace kq {

class SubPageBackHandlers {
 public:
  using Handler = std::function<bool()>;
  static SubPageBackHandlers& instance();

  // The id removes the handler again.
  int add(Handler handler);
  void remove(int id);
  // True when a handler consumed the back action.
  bool consume();
  bool empty() const { return handlers_.empty(); }

 private:
  std::map<int, Handler> handlers_;
  int lastId_ = 0;
};

}  // namespace kq
