#pragma once
// An owned file descriptor, the one way this layer repeats a system call
// that a signal interrupted, and the one way it sets a socket option.
#include <cerrno>
#include <utility>

#include "platform/rtl/result.h"

namespace net {

// Owns one descriptor from the moment it is made: Close is safe to call twice
// and never throws; the destructor closes. Move-only.
class FileDescriptor {
  public:
    FileDescriptor() noexcept = default;
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    ~FileDescriptor() { Close(); }
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            Close();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int Get() const noexcept { return fd_; }
    bool IsOpen() const noexcept { return fd_ >= 0; }
    void Close() noexcept;
    // Gives the descriptor up without closing it (to an owner that closes it); -1 when none.
    int Release() noexcept { return std::exchange(fd_, -1); }

  private:
    int fd_ = -1;
};

// Calls call() again for as long as it fails with EINTR; returns its last result.
template <class Call>
auto RetryOnSignal(Call call) {
    for (;;) {
        auto result = call();
        if (!(result < 0 && errno == EINTR))
            return result;
    }
}

// Sets one option of socket fd: nothing on success, else the errno value. Each
// caller decides, and says where it sets the option, what a failure means.
rtl::Result<void, int> SetSocketOption(int fd, int level, int name, const void* value,
                                       unsigned size) noexcept;

template <class T>
rtl::Result<void, int> SetSocketOption(int fd, int level, int name, const T& value) noexcept {
    return SetSocketOption(fd, level, name, &value, sizeof value);
}

}  // namespace net
