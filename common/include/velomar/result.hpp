// The one value-or-error result of every module. Each module brings its own error record and says
// what error() reads of it with an `error_of` overload beside the record (found by argument-
// dependent lookup): the capture engine's record whole, the host's text.
#pragma once

#include <cassert>
#include <optional>
#include <utility>
#include <variant>

namespace velomar {

template <class T, class Failure> class [[nodiscard]] BasicResult {
public:
    BasicResult(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    BasicResult(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}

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
    decltype(auto) error() const {
        assert(!ok() && "error() of a successful result");
        return error_of(std::get<1>(state_));
    }

private:
    std::variant<T, Failure> state_;
};

template <class Failure> class [[nodiscard]] BasicResult<void, Failure> {
public:
    BasicResult() = default;
    BasicResult(Failure failure) : failure_(std::move(failure)) {}

    bool ok() const { return !failure_.has_value(); }
    explicit operator bool() const { return ok(); }
    decltype(auto) error() const {
        assert(!ok() && "error() of a successful result");
        return error_of(*failure_);
    }

private:
    std::optional<Failure> failure_;
};

} // namespace velomar
