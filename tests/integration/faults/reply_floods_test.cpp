// Replies that cost far more to hold than any page shows, to eight sessions at
// once, while an honest user logs in and searches alongside: each flood ends
// within the reply's cost cap, the grid shows at most 1,000 patients, and what
// a flood leaves with its session once the page is shown is small. Resident
// memory is read from /proc/self (without a sanitizer, whose own bookkeeping
// would swamp the figure). The floods take seconds under ThreadSanitizer, so
// this test is not among the concurrency tests it runs.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/faults/fixture.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELMORA_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VELMORA_UNDER_SANITIZER 1
#endif
#endif

namespace faults {
namespace {

constexpr std::size_t kMiB = 1u << 20;

// A value of /proc/self/status in KiB ("VmRSS", "VmHWM"), or -1.
long StatusKiB(const std::string& key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key + ":", 0) == 0) {
            std::istringstream in(line.substr(key.size() + 1));
            long kib = -1;
            in >> kib;
            return kib;
        }
    }
    return -1;
}

// Starts the peak resident size (VmHWM) afresh from the current size.
void ResetPeak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// The head of a patient list, up to its count of about two thousand million.
std::string ListHead() {
    return "\x02x\x1c"
           "5\x1c"
           "2147483646";
}

// The bodies of the floods, everything but the echo and ETX: built once, before
// the baseline, so that the back end's own copies are not counted as kept.
struct Floods {
    // 16 MiB, all but the head empty fields.
    std::string emptyFields = ListHead() + std::string(16 * kMiB - 32, fake::kFs);
    // A list of one patient, with 4 MB in a field the page does not read.
    std::string oneLongField =
        "\x02\x1c"
        "5\x1c"
        "6\x1c" +
        std::string(4'000'000, 'a') +
        "\x1c\x1cUR1\x1c"
        "Big,Reply\x1cM 1/1/1950\x1c"
        "1 High St\x1c";
    // 4 MB of two-character fields: about 8 MB to hold (a byte a character and
    // an offset of four bytes a field), within the cost cap, so the page shows
    // them as the patients they claim to be, 1,000 at most.
    std::string shortFields;
    // A list of 5,000 patients.
    std::string longList;

    Floods() {
        shortFields = ListHead();
        while (shortFields.size() < 4'000'000)
            shortFields +=
                "\x1c"
                "ab";
        shortFields += fake::kFs;
        longList =
            "\x02\x1c"
            "5\x1c" +
            std::to_string(4 * 5000 + 2) + "\x1c\x1c";
        for (int i = 1; i <= 5000; ++i)
            longList += "\x1cU" + std::to_string(i) +
                        "\x1cSmith,Ann\x1c"
                        "F 1/2/1950\x1c"
                        "1 High St";
        longList += fake::kFs;
    }
};

// A reply made of body, then the echo.
Act Answer(const std::string& body) {
    return [&body](fake::Connection& c, const Request& r) {
        c.Write(body);
        c.Write(r.Id() + fake::kEtx);
    };
}

class ReplyFloods : public SystemTest {};

TEST_P(ReplyFloods, EightSessionsAtOnceStayWithinTheCostCapWhileAnHonestUserSearches) {
    StartServer();
    Gate& stop = NewGate();  // ends the endless writers at teardown
    struct Case {
        const char* what;
        Act act;
        std::size_t patientRows;  // grid rows shown; 0: the region stays hidden
        bool shown;
        int connections;  // of each session's search
    };
    const Floods floods;
    const Case cases[] = {
        {"a complete 16 MiB reply of empty fields", Answer(floods.emptyFields), 0, false, 5},
        {"an endless reply of separators",
         [&stop](fake::Connection& c, const Request&) {
             const std::string chunk(64 * 1024, fake::kFs);
             c.Write(ListHead());
             while (!stop.IsOpen()) c.Write(chunk);
         },
         0, false, 5},
        {"a 4 MB reply with one long field", Answer(floods.oneLongField), 1, true, 1},
        {"a 4 MB reply of short fields", Answer(floods.shortFields), 1000, true, 1},
        {"a list of 5,000 patients", Answer(floods.longList), 1000, true, 1},
    };
    constexpr int kSessions = 8;

    // The baseline: the server warmed up by one user's login and search.
    auto honest = Browser();
    ASSERT_EQ(Login(*honest, "honest").Status, 303);
    ExpectServedAgain(*honest, "honest-0");
    const long baseline = StatusKiB("VmRSS");
    ResetPeak();

    std::vector<std::unique_ptr<HttpClient>> flooded;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        On(c.what, c.act);
        std::vector<std::unique_ptr<HttpClient>> sessions;
        for (int i = 0; i < kSessions; ++i) {
            sessions.push_back(Browser());
            ASSERT_EQ(Login(*sessions.back()).Status, 303);
        }
        std::atomic<bool> floodsDone{false};
        int honestSearches = 0;
        {
            std::jthread honestUser([&] {
                for (int i = 1; i <= 200 && (i <= 2 || !floodsDone.load()); ++i) {
                    const std::string text = "honest-" + std::to_string(i);
                    EXPECT_EQ(Search(*honest, text).Status, 303);
                    EXPECT_EQ(GridUrs(*honest), GoodUrs(text));
                    ++honestSearches;
                }
            });
            {
                std::vector<std::jthread> floods;
                for (auto& s : sessions)
                    floods.emplace_back([&s, &c] { EXPECT_EQ(Search(*s, c.what).Status, 303); });
            }
            floodsDone = true;
        }
        EXPECT_GE(honestSearches, 2);
        EXPECT_EQ(Arrivals(c.what), kSessions * c.connections);
        for (auto& s : sessions) {
            EXPECT_TRUE(LoggedIn(*s));
            EXPECT_TRUE(s->Page().Alerts().empty());
            EXPECT_EQ(Shown(*s, "IWRSearchGrid"), c.shown);
            if (c.shown) {
                EXPECT_EQ(GridUrs(*s).size(), c.patientRows);
            }
        }
        ExpectServedAgain(*sessions.front());
        for (auto& s : sessions) flooded.push_back(std::move(s));
    }

    // Every flooded session is still open, its page shown.
    const long kept = StatusKiB("VmRSS") - baseline;
    const long peak = StatusKiB("VmHWM") - baseline;
    std::printf(
        "resident over the baseline of %ld KiB: peak %ld KiB, kept %ld KiB with %zu "
        "flooded sessions open\n",
        baseline, peak, kept, flooded.size());
#ifndef VELMORA_UNDER_SANITIZER
    EXPECT_LT(kept, 64 * 1024) << "KiB kept by the flooded sessions";
#endif
    stop.Open();
}

INSTANTIATE_TEST_SUITE_P(Paths, ReplyFloods, ::testing::ValuesIn(testsupport::kEventPaths),
                         PathName);

}  // namespace
}  // namespace faults
