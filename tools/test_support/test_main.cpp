// GoogleTest entry with the Qt application object that coroutines and timers need.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#ifdef KQ_TEST_GUI
#include <QtWidgets/QApplication>
using TestApplication = QApplication;
#else
#include <QtCore/QCoreApplication>
using TestApplication = QCoreApplication;
#endif

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  TestApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
