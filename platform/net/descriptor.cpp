#include "platform/net/descriptor.h"

#include <sys/socket.h>
#include <unistd.h>

namespace net {

void FileDescriptor::Close() noexcept {
    // Not repeated on EINTR: on Linux the descriptor is gone whatever close returns.
    if (fd_ >= 0)
        ::close(std::exchange(fd_, -1));
}

// Not inlined: errno is read on the thread that made the call.
[[gnu::noinline]] rtl::Result<void, int> SetSocketOption(int fd, int level, int name,
                                                         const void* value,
                                                         unsigned size) noexcept {
    if (::setsockopt(fd, level, name, value, size) == 0)
        return {};
    return rtl::Fail(errno);
}

}  // namespace net
