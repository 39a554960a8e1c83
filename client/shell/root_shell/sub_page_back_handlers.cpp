#include "client/shell/root_shell/sub_page_back_handlers.h"

#include <vector>

namespace kq {

SubPageBackHandlers& SubPageBackHandlers::instance() {
  static auto* handlers = new SubPageBackHandlers;  // lives for the process
  return *handlers;
}

int SubPageBackHandlers::add(Handler handler) {
  handlers_.emplace(++lastId_, std::move(handler));
  return lastId_;
}

void SubPageBackHandlers::remove(int id) { handlers_.erase(id); }

bool SubPageBackHandlers::consume() {
  // A handler removes itself when it consumes the action: ask over a copy.
  std::vector<Handler> ordered;
  for (auto it = handlers_.rbegin(); it != handlers_.rend(); ++it) ordered.push_back(it->second);
  for (auto& handler : ordered)
    if (handler && handler()) return true;
  return false;
}

}  // namespace kq
