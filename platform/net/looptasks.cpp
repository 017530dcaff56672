#include "platform/net/looptasks.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/context/fiber.hpp>
#include <condition_variable>
#include <mutex>
#include <new>
#include <vector>

#include "platform/net/handlermemory.h"
#include "platform/rtl/suspension.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define VELMORA_TASKS_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#define VELMORA_TASKS_TSAN 1
#endif

namespace net {
namespace {

namespace asio = boost::asio;
namespace ctx = boost::context;
using rtl::TWake;
using std::chrono::milliseconds;

// A task's stack: room for a handler, its exchange and the pages served after
// it; what a task does not touch takes no memory. Instrumented builds need
// more for the same code.
#if defined(VELMORA_TASKS_ASAN) || defined(VELMORA_TASKS_TSAN)
constexpr std::size_t kStackSize = 1024 * 1024;
#else
constexpr std::size_t kStackSize = 256 * 1024;
#endif
// Stacks kept for the next tasks once theirs have ended, so that a task costs
// no mapping and unmapping of its stack.
constexpr std::size_t kStacksKept = 64;

std::size_t PageSize() {
    static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

// Stacks with a guard page below each, reused process-wide.
class StackPool {
  public:
    ~StackPool() {
        for (const ctx::stack_context& s : spare_) Unmap(s);
    }
    ctx::stack_context Take() {
        {
            const std::scoped_lock guard(lock_);
            if (!spare_.empty()) {
                const ctx::stack_context s = spare_.back();
                spare_.pop_back();
                return s;
            }
        }
        const std::size_t guardSize = PageSize();
        void* base = ::mmap(nullptr, kStackSize + guardSize, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (base == MAP_FAILED)
            throw std::bad_alloc();
        ::mprotect(base, guardSize, PROT_NONE);
        ctx::stack_context s;
        s.size = kStackSize;
        s.sp = static_cast<char*>(base) + guardSize + kStackSize;
        return s;
    }
    void Give(ctx::stack_context& s) noexcept {
#if defined(VELMORA_TASKS_ASAN)
        __asan_unpoison_memory_region(static_cast<char*>(s.sp) - s.size, s.size);
#endif
        {
            const std::scoped_lock guard(lock_);
            if (spare_.size() < kStacksKept) {
                try {
                    spare_.push_back(s);
                    return;
                } catch (const std::bad_alloc&) {
                    // Unmapped instead.
                }
            }
        }
        Unmap(s);
    }

  private:
    static void Unmap(const ctx::stack_context& s) noexcept {
        const std::size_t guardSize = PageSize();
        ::munmap(static_cast<char*>(s.sp) - s.size - guardSize, s.size + guardSize);
    }
    std::mutex lock_;
    std::vector<ctx::stack_context> spare_;
};

StackPool& Stacks() {
    static StackPool pool;
    return pool;
}

// Boost.Context's stack allocator, on the pool.
struct PooledStack {
    ctx::stack_context allocate() { return Stacks().Take(); }
    void deallocate(ctx::stack_context& s) noexcept { Stacks().Give(s); }
};

}  // namespace

struct LoopTask;

struct TLoopTasks::Impl {
    explicit Impl(asio::io_context& l) : loop(l) {}
    void Resume(LoopTask& task) noexcept;
    void Ended(LoopTask& task) noexcept;

    asio::io_context& loop;
    std::atomic<bool> stopping{false};
    mutable std::mutex lock;  // over the list and the count
    std::condition_variable allEnded;
    LoopTask* first = nullptr;
    std::size_t running = 0;
};

namespace {

// What a task does right after it has left its stack, on the thread that ran
// it: start the operations whose ends resume it. Started earlier, an end on
// another thread could resume the task before it has left.
struct Then {
    void (*start)(void*) = nullptr;
    void* state = nullptr;
};

}  // namespace

struct LoopTask final : rtl::TSuspension {
    LoopTask(TLoopTasks::Impl& o, std::function<void()> w) : owner(o), work(std::move(w)) {}

    TWake Sleep(milliseconds d) override;
    std::unique_ptr<rtl::TDescriptorWatch> Watch(int fd) override;

    // On the task's stack: leaves it for the thread's loop until resumed.
    void Suspend(Then then) noexcept;
    // The task's own stack is entered, first and after each wait.
    void Entered() noexcept;
    // The task's stack is left for the loop (forGood: at the task's end).
    void Leaving(bool forGood) noexcept;

    static void Current(TSuspension* s) noexcept { MakeCurrent(s); }

    TLoopTasks::Impl& owner;
    std::function<void()> work;
    ctx::fiber fiber;   // the task, while it is not running
    ctx::fiber caller;  // the thread's own stack, while the task runs
    Then then;
    // Over cancel and the state of the wait under way.
    std::mutex lock;
    void (*cancel)(void*) = nullptr;
    void* cancelState = nullptr;
    // In the owner's list; guarded by its lock.
    LoopTask* prev = nullptr;
    LoopTask* next = nullptr;
#if defined(VELMORA_TASKS_ASAN)
    void* fakeStack = nullptr;
    const void* stackBottom = nullptr;
    std::size_t stackSize = 0;
    const void* callerBottom = nullptr;
    std::size_t callerSize = 0;
#endif
#if defined(VELMORA_TASKS_TSAN)
    void* tsanFiber = nullptr;
    void* tsanCaller = nullptr;
#endif
};

namespace {

// The state of a wait's operations (a timer's and a descriptor's), kept by
// whoever waits: a wait returns only once both have ended.
using WaitMemory = THandlerMemory<2, 256>;

// One wait of a task: on a timer, a descriptor, or both, whichever ends first;
// the task is resumed once both operations have ended.
struct WaitState {
    LoopTask& task;
    WaitMemory& memory;
    asio::steady_timer* timer = nullptr;  // with a positive timeout
    asio::posix::stream_descriptor* descriptor = nullptr;
    bool write = false;
    milliseconds timeout{0};
    TWake result = TWake::Ready;
    // Guarded by the task's lock.
    bool decided = false;
    int outstanding = 0;

    // Under the task's lock.
    void Decide(TWake wake) {
        if (decided)
            return;
        decided = true;
        result = wake;
        boost::system::error_code ignored;
        if (timer != nullptr)
            timer->cancel();
        if (descriptor != nullptr)
            descriptor->cancel(ignored);
    }

    static void Cancel(void* self) { static_cast<WaitState*>(self)->Decide(TWake::Stopped); }

    // An operation has ended: won decides the wait unless it is decided already.
    void OperationEnded(TWake won) noexcept {
        bool resume = false;
        {
            const std::scoped_lock guard(task.lock);
            Decide(won);
            if (--outstanding == 0) {
                task.cancel = nullptr;
                resume = true;
            }
        }
        if (resume)
            task.owner.Resume(task);
    }

    static void Start(void* self) noexcept {
        auto& w = *static_cast<WaitState*>(self);
        LoopTask& task = w.task;
        std::unique_lock guard(task.lock);
        if (task.owner.stopping) {
            w.decided = true;
            w.result = TWake::Stopped;
            guard.unlock();
            task.owner.Resume(task);
            return;
        }
        task.cancel = &WaitState::Cancel;
        task.cancelState = &w;
        try {
            if (w.timer != nullptr) {
                w.timer->expires_after(w.timeout);
                w.timer->async_wait(BindMemory(w.memory, [&w](const boost::system::error_code& ec) {
                    w.OperationEnded(ec ? TWake::Stopped : TWake::TimedOut);
                }));
                ++w.outstanding;
            }
            if (w.descriptor != nullptr) {
                w.descriptor->async_wait(
                    w.write ? asio::posix::descriptor_base::wait_write
                            : asio::posix::descriptor_base::wait_read,
                    BindMemory(w.memory, [&w](const boost::system::error_code& ec) {
                        // A failed wait is left to the next
                        // system call on the descriptor to tell.
                        (void)ec;
                        w.OperationEnded(TWake::Ready);
                    }));
                ++w.outstanding;
            }
        } catch (const std::exception&) {
            // No room for the operation: the wait ends as at a stop.
            w.Decide(TWake::Stopped);
        }
        if (w.outstanding > 0)
            return;
        task.cancel = nullptr;
        guard.unlock();
        task.owner.Resume(task);
    }
};

TWake Wait(LoopTask& task, WaitState& w) {
    if (task.owner.stopping)
        return TWake::Stopped;
    task.Suspend({&WaitState::Start, &w});
    return w.result;
}

class Watch final : public rtl::TDescriptorWatch {
  public:
    Watch(LoopTask& task, int fd)
        : task_(task), descriptor_(task.owner.loop, fd), timer_(task.owner.loop) {}
    ~Watch() override { Close(); }

    TWake Wait(bool write, milliseconds timeout) override {
        WaitState w{task_, memory_};
        w.descriptor = &descriptor_;
        w.write = write;
        if (timeout.count() > 0) {
            w.timer = &timer_;
            w.timeout = timeout;
        }
        return net::Wait(task_, w);
    }

    void Close() noexcept override {
        boost::system::error_code ignored;
        // Closed by the loop's own close: the system drops it from the loop's set.
        if (descriptor_.is_open())
            descriptor_.close(ignored);
    }

  private:
    LoopTask& task_;
    WaitMemory memory_;
    asio::posix::stream_descriptor descriptor_;
    asio::steady_timer timer_;
};

}  // namespace

TWake LoopTask::Sleep(milliseconds d) {
    if (d.count() <= 0)
        return TWake::Ready;
    WaitMemory memory;
    asio::steady_timer timer(owner.loop);
    WaitState w{*this, memory};
    w.timer = &timer;
    w.timeout = d;
    const TWake wake = Wait(*this, w);
    // The pause is over when its time has passed.
    return wake == TWake::TimedOut ? TWake::Ready : wake;
}

std::unique_ptr<rtl::TDescriptorWatch> LoopTask::Watch(int fd) {
    return std::make_unique<net::Watch>(*this, fd);
}

void LoopTask::Entered() noexcept {
#if defined(VELMORA_TASKS_ASAN)
    __sanitizer_finish_switch_fiber(fakeStack, &callerBottom, &callerSize);
#endif
}

void LoopTask::Leaving(bool forGood) noexcept {
#if defined(VELMORA_TASKS_TSAN)
    __tsan_switch_to_fiber(tsanCaller, 0);
#endif
#if defined(VELMORA_TASKS_ASAN)
    __sanitizer_start_switch_fiber(forGood ? nullptr : &fakeStack, callerBottom, callerSize);
#else
    (void)forGood;
#endif
}

void LoopTask::Suspend(Then t) noexcept {
    then = t;
    Leaving(false);
    caller = std::move(caller).resume();
    Entered();
}

void TLoopTasks::Impl::Resume(LoopTask& task) noexcept {
    rtl::TSuspension* const previous = rtl::TSuspension::Current();
    LoopTask::Current(&task);
#if defined(VELMORA_TASKS_TSAN)
    task.tsanCaller = __tsan_get_current_fiber();
    __tsan_switch_to_fiber(task.tsanFiber, 0);
#endif
#if defined(VELMORA_TASKS_ASAN)
    void* fake = nullptr;
    __sanitizer_start_switch_fiber(&fake, task.stackBottom, task.stackSize);
#endif
    task.fiber = std::move(task.fiber).resume();
#if defined(VELMORA_TASKS_ASAN)
    __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
    LoopTask::Current(previous);
    if (!task.fiber) {
        Ended(task);
        return;
    }
    // The last use of the task here: once started, its wait may resume it elsewhere.
    const Then then = std::exchange(task.then, Then{});
    then.start(then.state);
}

void TLoopTasks::Impl::Ended(LoopTask& task) noexcept {
#if defined(VELMORA_TASKS_TSAN)
    __tsan_destroy_fiber(task.tsanFiber);
#endif
    const std::scoped_lock guard(lock);
    (task.prev != nullptr ? task.prev->next : first) = task.next;
    if (task.next != nullptr)
        task.next->prev = task.prev;
    delete &task;
    if (--running == 0)
        allEnded.notify_all();
}

TLoopTasks::TLoopTasks(asio::io_context& loop) : impl_(std::make_unique<Impl>(loop)) {}

TLoopTasks::~TLoopTasks() {
    Stop();
}

bool TLoopTasks::InTask() noexcept {
    return rtl::TSuspension::Current() != nullptr;
}

bool TLoopTasks::Start(std::function<void()> work) {
    if (impl_->stopping)
        return false;
    auto owned = std::make_unique<LoopTask>(*impl_, std::move(work));
    LoopTask& task = *owned;
    ctx::stack_context stack = Stacks().Take();
    try {
        // Boost.Context keeps its record at the top of the stack given.
        task.fiber = ctx::fiber(std::allocator_arg, ctx::preallocated(stack.sp, stack.size, stack),
                                PooledStack(), [&task](ctx::fiber&& caller) {
                                    task.caller = std::move(caller);
                                    task.Entered();
                                    try {
                                        task.work();
                                    } catch (const ctx::detail::forced_unwind&) {
                                        // Boost.Context unwinding a fiber
                                        // destroyed before its end (this loop
                                        // never does): it must go through.
                                        throw;
                                    } catch (...) {
                                        // Boundary: the task's top. The task
                                        // answers its own failures; what
                                        // escapes ends only the task.
                                    }
                                    task.work = nullptr;
                                    task.Leaving(true);
                                    return std::move(task.caller);
                                });
    } catch (...) {
        Stacks().Give(stack);
        throw;
    }
#if defined(VELMORA_TASKS_ASAN)
    task.stackBottom = static_cast<char*>(stack.sp) - stack.size;
    task.stackSize = stack.size;
#endif
    {
        const std::scoped_lock guard(impl_->lock);
        if (impl_->stopping)
            return false;
        task.next = impl_->first;
        if (task.next != nullptr)
            task.next->prev = &task;
        impl_->first = &task;
        ++impl_->running;
    }
#if defined(VELMORA_TASKS_TSAN)
    task.tsanFiber = __tsan_create_fiber(0);
#endif
    owned.release();
    impl_->Resume(task);
    return true;
}

void TLoopTasks::Stop() noexcept {
    std::unique_lock guard(impl_->lock);
    impl_->stopping = true;
    for (LoopTask* t = impl_->first; t != nullptr; t = t->next) {
        const std::scoped_lock taskGuard(t->lock);
        if (t->cancel != nullptr)
            t->cancel(t->cancelState);
    }
    impl_->allEnded.wait(guard, [this] { return impl_->running == 0; });
}

std::size_t TLoopTasks::Running() const noexcept {
    const std::scoped_lock guard(impl_->lock);
    return impl_->running;
}

}  // namespace net
