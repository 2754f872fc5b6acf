// Value-or-error result of the plugin's routines. Only a text crosses the command boundary, so
// an error is its text alone.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace mirvo::plugin {

struct Failure {
    std::string text;
};

template <class T> class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}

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
    const T* operator->() const { return &value(); }
    const std::string& error() const {
        assert(!ok() && "error() of a successful result");
        return std::get<1>(state_).text;
    }

private:
    std::variant<T, Failure> state_;
};

template <> class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Failure failure) : error_(std::move(failure.text)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const std::string& error() const {
        assert(failed_ && "error() of a successful result");
        return error_;
    }

private:
    std::string error_;
    bool failed_ = false;
};

inline Failure fail(std::string text) {
    return Failure{std::move(text)};
}

} // namespace mirvo::plugin
