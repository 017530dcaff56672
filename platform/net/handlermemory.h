#pragma once
// net::THandlerMemory: a few blocks an owner keeps for the state of its
// asynchronous operations (a connection's reads and writes, a task's waits),
// so that an operation started again and again costs no heap allocation. A
// handler bound to it (BindMemory) gives Asio and Beast an allocator that
// takes a free block the state fits in, and the heap otherwise.
//
// The memory must outlive every operation whose handler is bound to it: bind
// only handlers that keep their owner alive, or whose operations the owner
// waits for before it goes. A block may be taken on one thread and given back
// on another (an operation's state is freed on the thread that completes it);
// the blocks' flags are atomic for that.
//
// net::TBurstMemory: one block for allocations that end together (the fields
// of one request), taken from it in order and given back all at once when the
// last of them is. One thread at a time.
#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <new>
#include <utility>

namespace net {

template <std::size_t Blocks, std::size_t Size>
class THandlerMemory {
  public:
    THandlerMemory() = default;
    THandlerMemory(const THandlerMemory&) = delete;
    THandlerMemory& operator=(const THandlerMemory&) = delete;

    // Throws std::bad_alloc when no block fits or is free and the heap has no room.
    void* Allocate(std::size_t size) {
        if (size <= Size) {
            for (std::size_t i = 0; i < Blocks; ++i) {
                if (!used_[i].load(std::memory_order_relaxed) &&
                    !used_[i].exchange(true, std::memory_order_acquire))
                    return blocks_[i].bytes;
            }
        }
        return ::operator new(size);
    }

    void Deallocate(void* p) noexcept {
        for (std::size_t i = 0; i < Blocks; ++i) {
            if (p == blocks_[i].bytes) {
                used_[i].store(false, std::memory_order_release);
                return;
            }
        }
        ::operator delete(p);
    }

  private:
    struct alignas(std::max_align_t) Block {
        unsigned char bytes[Size];
    };
    std::array<Block, Blocks> blocks_;
    std::array<std::atomic<bool>, Blocks> used_{};
};

template <std::size_t Size>
class TBurstMemory {
  public:
    TBurstMemory() = default;
    TBurstMemory(const TBurstMemory&) = delete;
    TBurstMemory& operator=(const TBurstMemory&) = delete;

    // Throws std::bad_alloc when the rest of the block is too small and the
    // heap has no room.
    void* Allocate(std::size_t size) {
        constexpr std::size_t kAlign = alignof(std::max_align_t);
        const std::size_t at = (top_ + kAlign - 1) & ~(kAlign - 1);
        if (size <= Size && at <= Size - size) {
            top_ = at + size;
            ++live_;
            return bytes_ + at;
        }
        return ::operator new(size);
    }

    void Deallocate(void* p) noexcept {
        const auto* q = static_cast<const unsigned char*>(p);
        if (!std::less<>()(q, bytes_) && std::less<>()(q, bytes_ + Size)) {
            if (--live_ == 0)
                top_ = 0;
            return;
        }
        ::operator delete(p);
    }

  private:
    alignas(std::max_align_t) unsigned char bytes_[Size];
    std::size_t top_ = 0;
    std::size_t live_ = 0;
};

// A standard allocator on either memory. Types aligned beyond what the heap
// gives by default go to the heap with their alignment.
template <class T, class Memory>
class TMemoryAllocator {
  public:
    using value_type = T;

    explicit TMemoryAllocator(Memory& memory) noexcept : memory_(&memory) {}
    template <class U>
    TMemoryAllocator(const TMemoryAllocator<U, Memory>& other) noexcept : memory_(other.memory_) {}

    T* allocate(std::size_t n) {
        if constexpr (alignof(T) > alignof(std::max_align_t)) {
            return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(alignof(T))));
        } else {
            return static_cast<T*>(memory_->Allocate(n * sizeof(T)));
        }
    }
    void deallocate(T* p, std::size_t) noexcept {
        if constexpr (alignof(T) > alignof(std::max_align_t)) {
            ::operator delete(p, std::align_val_t(alignof(T)));
        } else {
            memory_->Deallocate(p);
        }
    }

    template <class U>
    bool operator==(const TMemoryAllocator<U, Memory>& other) const noexcept {
        return memory_ == other.memory_;
    }

  private:
    template <class, class>
    friend class TMemoryAllocator;
    Memory* memory_;
};

// A handler whose operations keep their state in memory.
template <class Memory, class Handler>
class TMemoryHandler {
  public:
    using allocator_type = TMemoryAllocator<void, Memory>;

    TMemoryHandler(Memory& memory, Handler handler)
        : memory_(&memory), handler_(std::move(handler)) {}

    allocator_type get_allocator() const noexcept { return allocator_type(*memory_); }

    template <class... Args>
    void operator()(Args&&... args) {
        handler_(std::forward<Args>(args)...);
    }

  private:
    Memory* memory_;
    Handler handler_;
};

template <class Memory, class Handler>
TMemoryHandler<Memory, Handler> BindMemory(Memory& memory, Handler handler) {
    return TMemoryHandler<Memory, Handler>(memory, std::move(handler));
}

}  // namespace net
