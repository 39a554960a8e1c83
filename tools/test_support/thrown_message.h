#pragma once
// The message of the app exception a call throws, for tables of refusals and their texts.
#include <functional>
#include <string>

namespace kq::test {

// E's message() when `run` throws E; "(no failure)" when it returns.
template <typename E>
std::string thrownMessage(const std::function<void()>& run) {
  try {
    run();
  } catch (const E& e) {
    return e.message();
  }
  return "(no failure)";
}

}  // namespace kq::test
