// Lock rules that Clang checks at compile time (-Wthread-safety); other compilers ignore them.
#pragma once

#include <mutex>

#if defined(__clang__)
#define THREAD_ANNOTATION(x) __attribute__((x))
#else
#define THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) THREAD_ANNOTATION(guarded_by(x))
#define REQUIRES(...) THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) THREAD_ANNOTATION(release_capability(__VA_ARGS__))

// A std::mutex that the analysis knows as a lock, taken only through checked_hold.
class CAPABILITY("mutex") checked_mutex {
    friend class checked_hold;
    std::mutex mutex_;
};

// Holds a checked_mutex for its scope, or for as long as it is not let go.
class SCOPED_CAPABILITY checked_hold {
public:
    explicit checked_hold(checked_mutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
    ~checked_hold() RELEASE() {}
    checked_hold(const checked_hold&) = delete;
    checked_hold& operator=(const checked_hold&) = delete;
    void let_go() RELEASE() { lock_.unlock(); }
    void take_again() ACQUIRE() { lock_.lock(); }
    // What a std::condition_variable or the printer's bell waits on: the wait gives the lock
    // back before it returns.
    std::unique_lock<std::mutex>& waitable() { return lock_; }

private:
    std::unique_lock<std::mutex> lock_;
};
