#pragma once
// main() for test binaries that need a Qt application object on the main thread.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <cstdlib>

#define LOADER_QT_TEST_MAIN(ApplicationClass)        \
  int main(int argc, char** argv) {                  \
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) { \
      setenv("QT_QPA_PLATFORM", "offscreen", 1);     \
    }                                                \
    ApplicationClass application(argc, argv);        \
    ::testing::InitGoogleTest(&argc, argv);          \
    return RUN_ALL_TESTS();                          \
  }
