// Every test program runs in a folder of its own, made fresh in the temporary folder and removed
// with what it holds afterwards: a test that writes a relative name, or a program it starts
// without a folder, never writes into the build tree or the work tree. ctest runs each case as
// a program of its own, so each case gets its own folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

#include "tests/support/HexWriter.h"

namespace {

class OwnFolder : public ::testing::Environment {
 public:
  void SetUp() override {
    std::error_code error;
    Started = std::filesystem::current_path(error);
    Folder = UniqueTempPath("cwd");
    std::filesystem::create_directories(Folder, error);
    if (!error) std::filesystem::current_path(Folder, error);
    ASSERT_FALSE(error) << "cannot work in " << Folder.string() << ": " << error.message();
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::current_path(Started, ignored);
    std::filesystem::remove_all(Folder, ignored);
  }

 private:
  std::filesystem::path Started;
  std::filesystem::path Folder;
};

// Registered before main runs; gtest owns it from here.
[[maybe_unused]] ::testing::Environment* const Registered =
    ::testing::AddGlobalTestEnvironment(new OwnFolder);

}  // namespace
