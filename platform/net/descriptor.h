#pragma once
// An owned file descriptor, and the one way this layer repeats a system call
// that a signal interrupted.
#include <cerrno>
#include <utility>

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

}  // namespace net
