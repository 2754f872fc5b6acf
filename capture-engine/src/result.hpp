// Value-or-error result used at the engine's module boundaries.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace mirvo {

// Where an error comes from: the engine's own domain, or the system (errno, libraries).
inline constexpr const char* kCaptureDomain = "MirvoCapture";

struct CaptureError {
    std::string domain;
    int code = 0;
    std::string text;
};

template <class T> class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(CaptureError error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() {
        assert(ok() && "value() of a failed result");
        return std::get<0>(state_);
    }
    const T& value() const {
        assert(ok() && "value() of a failed result");
        return std::get<0>(state_);
    }
    T* operator->() { return &value(); }
    const CaptureError& error() const {
        assert(!ok() && "error() of a successful result");
        return std::get<1>(state_);
    }

private:
    std::variant<T, CaptureError> state_;
};

struct Unit {};

template <> class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(CaptureError error) : error_(std::move(error)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const CaptureError& error() const {
        assert(failed_ && "error() of a successful result");
        return error_;
    }

private:
    CaptureError error_;
    bool failed_ = false;
};

} // namespace mirvo
