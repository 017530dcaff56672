#pragma once
// The threads of this process as the kernel lists them (/proc/self/task), for
// tests that check they leave no thread behind. A thread that has just been
// joined can stay listed for a moment after the join returns (the kernel
// removes it a little later), so a single count is a moving figure: these
// helpers compare who is there, and wait, bounded, for the list to settle.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

struct ThreadEntry {
    long tid = 0;
    // Start time in clock ticks since boot: with the id, it tells a thread
    // from a later one that got the same id.
    unsigned long long start = 0;
    std::string name;  // comm: what the thread was named, at most 15 characters

    bool SameThread(const ThreadEntry& o) const { return tid == o.tid && start == o.start; }
};

// The threads listed now, in id order. A thread that ends while the list is
// read is left out.
inline std::vector<ThreadEntry> ListThreads() {
    std::vector<ThreadEntry> threads;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end;
         it.increment(ec)) {
        ThreadEntry t;
        try {
            t.tid = std::stol(it->path().filename().string());
        } catch (const std::exception&) {
            continue;
        }
        std::ifstream stat(it->path() / "stat");
        std::string line;
        if (!std::getline(stat, line))
            continue;
        // "tid (comm) state ppid ...": comm may hold spaces and parentheses,
        // so the fields are counted from the last ')'. Start time is field 22.
        const auto close = line.rfind(')');
        const auto open = line.find('(');
        if (close == std::string::npos || open == std::string::npos || open > close)
            continue;
        t.name = line.substr(open + 1, close - open - 1);
        std::istringstream rest(line.substr(close + 1));
        std::string field;
        for (int i = 3; i <= 22 && rest >> field; ++i)
            if (i == 22)
                t.start = std::stoull(field);
        threads.push_back(std::move(t));
    }
    std::sort(threads.begin(), threads.end(),
              [](const ThreadEntry& a, const ThreadEntry& b) { return a.tid < b.tid; });
    return threads;
}

// The threads of now that are not in before.
inline std::vector<ThreadEntry> ThreadsNotIn(const std::vector<ThreadEntry>& now,
                                             const std::vector<ThreadEntry>& before) {
    std::vector<ThreadEntry> extra;
    std::copy_if(now.begin(), now.end(), std::back_inserter(extra), [&](const ThreadEntry& t) {
        return std::none_of(before.begin(), before.end(),
                            [&](const ThreadEntry& b) { return b.SameThread(t); });
    });
    return extra;
}

inline bool SameThreads(const std::vector<ThreadEntry>& a, const std::vector<ThreadEntry>& b) {
    return a.size() == b.size() && ThreadsNotIn(a, b).empty();
}

// The list once it has stayed the same over several reads a little apart, so
// that threads still ending are gone from it; after limit, the last read.
inline std::vector<ThreadEntry> SettledThreads(
    std::chrono::milliseconds limit = std::chrono::seconds(2)) {
    using namespace std::chrono;
    constexpr int kSameReads = 5;
    const auto giveUp = steady_clock::now() + limit;
    auto last = ListThreads();
    for (int same = 1; same < kSameReads && steady_clock::now() < giveUp;) {
        std::this_thread::sleep_for(milliseconds(1));
        auto now = ListThreads();
        same = SameThreads(now, last) ? same + 1 : 1;
        last = std::move(now);
    }
    return last;
}

// The threads not in before that are still there after waiting up to limit
// for them to end: those a test left behind. Empty as soon as they are gone.
inline std::vector<ThreadEntry> ThreadsLeftSince(
    const std::vector<ThreadEntry>& before,
    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    using namespace std::chrono;
    const auto giveUp = steady_clock::now() + limit;
    auto left = ThreadsNotIn(ListThreads(), before);
    while (!left.empty() && steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(milliseconds(2));
        left = ThreadsNotIn(ListThreads(), before);
    }
    return left;
}

// "1234 velmora-io, 1240 asio" for a failure message.
inline std::string Describe(const std::vector<ThreadEntry>& threads) {
    std::string s;
    for (const auto& t : threads) {
        if (!s.empty())
            s += ", ";
        s += std::to_string(t.tid) + " " + t.name;
    }
    return s;
}

}  // namespace testsupport
