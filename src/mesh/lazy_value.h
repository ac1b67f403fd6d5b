#pragma once
// Values a built mesh derives on first use (tables, query trees, grids, the
// circumference), built exactly once however many threads ask at the same
// time. The mesh never changes once built, so a value once made is only read.
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>

namespace nexolt {

// One lazily built value. A failed build leaves it unbuilt, so the next call
// tries again. Copies share a value already built (it is immutable) and build
// their own otherwise; T may be incomplete where the holder is declared. An
// owner drops its values by assigning fresh ones, while no other thread uses them.
template <class T>
class lazyValue {
public:
    lazyValue() = default;
    lazyValue(const lazyValue& other) : value_(other.shared()) {
        ready_.store(value_.get(), std::memory_order_release);
    }
    lazyValue& operator=(const lazyValue& other) {
        if (this != &other) {
            std::lock_guard lock(mutex_);
            value_ = other.shared();
            ready_.store(value_.get(), std::memory_order_release);
        }
        return *this;
    }

    // The value, made by make() under this value's lock when it does not exist yet.
    template <class Make>
    const T& build(Make&& make) const {
        if (const T* p = ready_.load(std::memory_order_acquire)) return *p;
        std::lock_guard lock(mutex_);
        if (!value_) {
            value_ = std::make_shared<const T>(make());
            ready_.store(value_.get(), std::memory_order_release);
        }
        return *value_;
    }

    // The value if it was built, else nullptr.
    const T* get() const { return ready_.load(std::memory_order_acquire); }
    bool built() const { return get() != nullptr; }
    explicit operator bool() const { return get() != nullptr; }
    bool operator==(std::nullptr_t) const { return get() == nullptr; }

private:
    std::shared_ptr<const T> shared() const {
        if (!get()) return nullptr;
        std::lock_guard lock(mutex_);
        return value_;
    }

    mutable std::mutex mutex_;
    mutable std::shared_ptr<const T> value_;
    mutable std::atomic<const T*> ready_{nullptr};
};

}  // namespace nexolt
