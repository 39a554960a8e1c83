#pragma once
// One test panel for all cases of a suite: starting the panel costs more CPU than most cases that
// talk to it. Each case takes it reset (the panel's "/reset": empty state, faults and holds gone, its
// clock back at the real time), so the cases stay independent of each other and of their order.
//
//   class SomeTest : public testing::Test {
//    protected:
//     static void SetUpTestSuite() { test::SuitePanel::start(); }
//     static void TearDownTestSuite() { test::SuitePanel::stop(); }
//     test::TestPanel& panel = test::SuitePanel::reset();
//   };
#include <memory>

#include "tools/test_support/test_panel.h"

namespace kq::test {

class SuitePanel {
 public:
  static void start() { panel() = std::make_unique<TestPanel>(); }
  static void stop() { panel().reset(); }
  static TestPanel& reset() {
    panel()->control("/reset");
    return *panel();
  }

 private:
  static std::unique_ptr<TestPanel>& panel() {
    static std::unique_ptr<TestPanel> shared;
    return shared;
  }
};

}  // namespace kq::test
