#pragma once
// Page buffers, kept per thread: a page is written over memory that an earlier
// page on the same thread used, never cleared first, instead of into fresh
// memory that is mapped, cleared and unmapped again for every request (a large
// page lies above the allocator's mapping threshold). A buffer goes back to
// the spares of the thread it ends on, which for a page is the I/O thread whose
// write of it ended; a thread keeps a few, of a bounded size, and frees the rest.
#include <cstddef>
#include <string_view>

namespace web {

class TPageBuffer {
  public:
    TPageBuffer() = default;
    // Room for at least `room` bytes, holding none: one of this thread's spares
    // when it has one (the smallest large enough, else the largest), else fresh
    // memory. Throws std::bad_alloc.
    static TPageBuffer Take(std::size_t room);

    // Back to this thread's spares, or freed.
    ~TPageBuffer() { GiveBack(); }
    TPageBuffer(TPageBuffer&& other) noexcept
        : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
        other.data_ = nullptr;
        other.size_ = other.capacity_ = 0;
    }
    TPageBuffer& operator=(TPageBuffer&& other) noexcept {
        if (this != &other) {
            GiveBack();
            data_ = other.data_;
            size_ = other.size_;
            capacity_ = other.capacity_;
            other.data_ = nullptr;
            other.size_ = other.capacity_ = 0;
        }
        return *this;
    }
    TPageBuffer(const TPageBuffer&) = delete;
    TPageBuffer& operator=(const TPageBuffer&) = delete;

    char* data() { return data_; }
    const char* data() const { return data_; }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    bool empty() const { return size_ == 0; }
    std::string_view View() const { return {data_, size_}; }

    // Holds the first n bytes of its room (n <= capacity()); bytes past what
    // was written are whatever the memory held.
    void SetSize(std::size_t n) { size_ = n; }
    // Room for at least n bytes, keeping what it holds. Throws std::bad_alloc
    // (and then holds what it held).
    void Reserve(std::size_t n);

  private:
    void GiveBack() noexcept;

    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// How many spares this thread keeps (for tests).
std::size_t SparePageBuffers();

}  // namespace web
