/*
 * Gives a test a database path in the temporary directory that no other live object uses, and
 * deletes the file and its rollback journal when the object goes. It only prepares the path;
 * creating the file is left to the user.
 */
#pragma once
// A patient file of its own for each test, removed afterwards.
#include <gtest/gtest.h>

#include <unistd.h>
#include <atomic>
#include <filesystem>
#include <string>

namespace demo {

class TempDbFile {
  public:
    TempDbFile() {
        static std::atomic<int> serial{0};
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process id separates test programs running side by side, the serial separates
        // objects within one.
        path_ = std::filesystem::temp_directory_path() /
                ("velmora-demo-test-" + std::to_string(::getpid()) + "-" +
                 (info != nullptr ? std::string(info->name()) : std::string("x")) + "-" +
                 std::to_string(serial++) + ".db");
        // A file left by an earlier process with the same id would otherwise be opened as an
        // existing database.
        std::filesystem::remove(path_);
    }
    ~TempDbFile() {
        std::error_code ignored;
        // The overload with an error code reports failure without throwing, as a destructor must.
        std::filesystem::remove(path_, ignored);
        std::filesystem::remove(path_.string() + "-journal", ignored);
    }
    // A copy would delete the file while the other object still uses it.
    TempDbFile(const TempDbFile&) = delete;
    TempDbFile& operator=(const TempDbFile&) = delete;
    std::string Path() const { return path_.string(); }

  private:
    std::filesystem::path path_;
};

}  // namespace demo
