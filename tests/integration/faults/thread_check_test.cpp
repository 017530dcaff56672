// The fault tests' check that no thread is left behind: it names a thread the
// test left running, and does not fail when a thread that was there before has
// ended since (the list got shorter) or a thread the test joined is still
// being removed.
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <future>
#include <thread>

#include "tests/support/threads.h"

namespace {

using testsupport::ListThreads;
using testsupport::SettledThreads;
using testsupport::ThreadsLeftSince;

// A thread that waits until it is released; released and joined when it goes.
class Lingering {
  public:
    explicit Lingering(const char* name) {
        thread_ = std::thread([this, name, done = release_.get_future()] {
            pthread_setname_np(pthread_self(), name);
            named_.set_value();
            done.wait();
        });
        named_.get_future().wait();
    }
    ~Lingering() { Release(); }
    void Release() {
        if (!thread_.joinable())
            return;
        release_.set_value();
        thread_.join();
    }

  private:
    std::promise<void> named_;
    std::promise<void> release_;
    std::thread thread_;
};

class LeftoverThreads : public ::testing::Test {
  protected:
    // A sanitizer's runtime may start a thread of its own with the first
    // thread; that one is there before the tests' lists are taken.
    static void SetUpTestSuite() {
        std::thread([] {}).join();
    }
};

TEST_F(LeftoverThreads, ARunningThreadIsNamedAndAJoinedOneIsNot) {
    const auto before = SettledThreads();
    Lingering lingering("lingering");
    std::thread joined([] { pthread_setname_np(pthread_self(), "joined"); });
    joined.join();

    // The joined thread goes from the list within a moment; the running one stays.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto left = ThreadsLeftSince(before, std::chrono::milliseconds(0));
    while (left.size() > 1 && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        left = ThreadsLeftSince(before, std::chrono::milliseconds(0));
    }
    ASSERT_EQ(left.size(), 1u) << testsupport::Describe(left);
    EXPECT_EQ(left[0].name, "lingering");

    lingering.Release();
    left = ThreadsLeftSince(before);
    EXPECT_TRUE(left.empty()) << testsupport::Describe(left);
}

TEST_F(LeftoverThreads, AThreadThatEndedSinceTheListWasTakenIsNotLeftOver) {
    Lingering ending("ending");
    const auto before = ListThreads();
    ending.Release();
    const auto left = ThreadsLeftSince(before);
    EXPECT_TRUE(left.empty()) << testsupport::Describe(left);
}

}  // namespace
