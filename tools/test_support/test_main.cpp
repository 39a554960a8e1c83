// GoogleTest entry with the Qt application object that coroutines and timers need.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <cstdlib>

#ifdef KQ_TEST_GUI
#include <QtWidgets/QApplication>
using TestApplication = QApplication;
#else
#include <QtCore/QCoreApplication>
using TestApplication = QCoreApplication;
#endif

namespace {

// CTest runs a program in shards through these variables. GoogleTest has read them by the time the
// environments are set up; a copy of this program that a test starts with a filter of its own
// must run that filter whole, not the same shard of it.
class ShardVariablesEnd : public ::testing::Environment {
 public:
  void SetUp() override {
    ::unsetenv("GTEST_TOTAL_SHARDS");
    ::unsetenv("GTEST_SHARD_INDEX");
  }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new ShardVariablesEnd);
  TestApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
