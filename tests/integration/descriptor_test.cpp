// The owned descriptor and the retry after a signal, on descriptors of a pipe;
// the checked socket option, on a socket and on what is not one.
#include "platform/net/descriptor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

namespace {

// Asks the system about the number, not about its owner: once closed, a number can be given out
// again and would count as open. The tests therefore open nothing between a close and this check.
bool IsOpenDescriptor(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

// Both ends of a new pipe, each in an owner of its own. The constructor uses EXPECT because the
// ASSERT macros cannot return from a constructor.
struct Pipe {
    Pipe() {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        read = net::FileDescriptor(fds[0]);
        write = net::FileDescriptor(fds[1]);
    }
    net::FileDescriptor read, write;
};

TEST(FileDescriptor, ClosesOnceWhateverWayItGoes) {
    Pipe p;
    // The plain numbers are noted first, since the owners no longer give them after a close or a
    // move.
    const int r = p.read.Get();
    const int w = p.write.Get();
    ASSERT_TRUE(IsOpenDescriptor(r));
    p.read.Close();
    p.read.Close();  // safe twice
    EXPECT_FALSE(p.read.IsOpen());
    EXPECT_FALSE(IsOpenDescriptor(r));
    {
        // The move must empty the source: if p.write still held the number, it would close it a
        // second time when the test ends.
        net::FileDescriptor moved = std::move(p.write);
        EXPECT_FALSE(p.write.IsOpen());
        EXPECT_EQ(moved.Get(), w);
        EXPECT_TRUE(IsOpenDescriptor(w));
    }
    EXPECT_FALSE(IsOpenDescriptor(w)) << "the destructor closes";
    // Checked when the test is compiled; the call inside noexcept is never run.
    static_assert(noexcept(std::declval<net::FileDescriptor&>().Close()));
}

TEST(FileDescriptor, AssigningClosesWhatWasHeld) {
    Pipe a;
    Pipe b;
    const int heldBefore = a.read.Get();
    const int taken = b.read.Get();
    // The end held before must be closed by the assignment, since no owner is left that could
    // close it later. The end taken over keeps its number and stays open.
    a.read = std::move(b.read);
    EXPECT_FALSE(IsOpenDescriptor(heldBefore));
    EXPECT_EQ(a.read.Get(), taken);
    EXPECT_TRUE(IsOpenDescriptor(taken));
}

// The scripted call plays back its steps in order, and the number of calls shows where the
// retrying stopped. In the third case EINTR leads to a second call, EAGAIN ends it there with -1,
// and the step with 5 is never reached.
TEST(RetryOnSignal, RepeatsOnlyWhatASignalInterrupted) {
    // Each case: the results of successive calls (with errno), and what comes back.
    struct Step {
        int result;
        int error;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        int result;
        std::size_t calls;
    } cases[] = {
        {"success at once", {{7, 0}}, 7, 1},
        {"interrupted twice, then success", {{-1, EINTR}, {-1, EINTR}, {0, 0}}, 0, 3},
        {"another failure ends it", {{-1, EINTR}, {-1, EAGAIN}, {5, 0}}, -1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::size_t calls = 0;
        const int got = net::RetryOnSignal([&] {
            const Step s = c.steps[calls++];
            // Set at each call, as the retry is decided from errno together with a result of -1.
            errno = s.error;
            return s.result;
        });
        EXPECT_EQ(got, c.result);
        EXPECT_EQ(calls, c.calls);
    }
}

TEST(SetSocketOption, SaysWhySetsItCouldNotMake) {
    Pipe p;
    net::FileDescriptor tcp(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(tcp.IsOpen());
    const int one = 1;
    const timeval halfSecond{0, 500'000};
    // One byte where the option takes a whole timeval, so the system refuses it with EINVAL.
    const char shortValue = 1;
    struct Case {
        const char* what;
        int fd;
        int level, name;
        const void* value;
        unsigned size;
        int error;  // 0: set
    } cases[] = {
        {"send time-out on a socket", tcp.Get(), SOL_SOCKET, SO_SNDTIMEO, &halfSecond,
         sizeof halfSecond, 0},
        {"no port until the connect", tcp.Get(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one,
         sizeof one, 0},
        {"a value too short for the option", tcp.Get(), SOL_SOCKET, SO_SNDTIMEO, &shortValue,
         sizeof shortValue, EINVAL},
        {"a pipe is no socket", p.read.Get(), SOL_SOCKET, SO_SNDTIMEO, &halfSecond,
         sizeof halfSecond, ENOTSOCK},
        {"a closed descriptor", -1, SOL_SOCKET, SO_SNDTIMEO, &halfSecond, sizeof halfSecond, EBADF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const rtl::Result<void, int> r =
            net::SetSocketOption(c.fd, c.level, c.name, c.value, c.size);
        EXPECT_EQ(r.Ok(), c.error == 0);
        if (!r.Ok()) {
            // Read only after a failure: a result that is Ok carries no error code.
            EXPECT_EQ(r.Error(), c.error);
        }
    }
    // What was set is what the socket now holds.
    timeval got{};
    socklen_t size = sizeof got;
    ASSERT_EQ(::getsockopt(tcp.Get(), SOL_SOCKET, SO_SNDTIMEO, &got, &size), 0);
    EXPECT_EQ(got.tv_sec, 0);
    EXPECT_EQ(got.tv_usec, 500'000);
}

}  // namespace
