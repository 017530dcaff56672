#include "platform/net/descriptor.h"

#include <unistd.h>

namespace net {

void FileDescriptor::Close() noexcept {
    // Not repeated on EINTR: on Linux the descriptor is gone whatever close returns.
    if (fd_ >= 0)
        ::close(std::exchange(fd_, -1));
}

}  // namespace net
