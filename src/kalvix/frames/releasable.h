// Objects handed to Python can be emptied on demand: release() frees the
// contents at once, whatever references Python still holds, and every later
// use raises instead of touching freed memory.
#pragma once

#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace KalvixPython {

[[noreturn]] inline void ThrowReleased() { throw std::runtime_error("Instance have been released"); }

template <typename T>
class Releasable {
public:
    explicit Releasable(T value) : value_(std::move(value)), alive_(true) {}

    // A copy of a released object is released.
    Releasable(const Releasable& other) : alive_(false) {
        if (other.alive_) {
            new (&value_) T(other.value_);
            alive_ = true;
        }
    }

    // Takes the value's contents over; the source stays alive with what the
    // value's own move leaves behind.
    Releasable(Releasable&& other) noexcept(std::is_nothrow_move_constructible_v<T>) : alive_(false) {
        if (other.alive_) {
            new (&value_) T(std::move(other.value_));
            alive_ = true;
        }
    }

    Releasable& operator=(const Releasable&) = delete;
    Releasable& operator=(Releasable&&) = delete;

    ~Releasable() { release(); }

    void release() noexcept {
        if (alive_) {
            value_.~T();
            alive_ = false;
        }
    }

    void assert_not_released() const {
        if (!alive_) {
            ThrowReleased();
        }
    }

    bool alive() const noexcept { return alive_; }

    // Checked access for every operation that reads or converts the value.
    const T& value() const {
        assert_not_released();
        return value_;
    }
    T& value() {
        assert_not_released();
        return value_;
    }

protected:
    // The value of an alive object (alive() checked by the caller).
    T& alive_value() noexcept { return value_; }

private:
    // Storage for one T, constructed only while alive_ is true.
    union {
        T value_;
    };
    bool alive_;
};

}  // namespace KalvixPython
