#pragma once
// rtl::Result<T, E>: a value, or the reason there is none. The platform's one
// way to say that a call its caller handles in line did not give what was asked
// (a probe that found the back end down, a session that could not be entered).
// Exceptions stay for what the system states as raised errors and for start-up,
// where any failure ends the start (docs/architecture.md, "Results and errors").
//
//   rtl::Result<void, std::string> Probe() {
//       if (!Reachable()) return rtl::Fail(std::string("refused"));
//       return {};
//   }
//
// Value() on a failure, or Error() on a success, throws std::bad_variant_access
// (Result<void, E>: std::bad_optional_access). ValueOr(fallback) never throws.
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace rtl {

// Why there is no value, on its way into a Result.
template <class E>
struct Failure {
    E Error;
};

template <class E>
Failure<std::decay_t<E>> Fail(E&& error) {
    return {std::forward<E>(error)};
}

template <class T, class E>
class [[nodiscard]] Result {
  public:
    Result(T value) : held_(std::in_place_index<0>, std::move(value)) {}
    template <class G>
    Result(Failure<G> failure) : held_(std::in_place_index<1>, std::move(failure.Error)) {}

    bool Ok() const noexcept { return held_.index() == 0; }
    explicit operator bool() const noexcept { return Ok(); }
    T& Value() & { return std::get<0>(held_); }
    const T& Value() const& { return std::get<0>(held_); }
    T&& Value() && { return std::get<0>(std::move(held_)); }
    // The value, or `fallback` when there is none.
    template <class U>
    T ValueOr(U&& fallback) const& {
        return Ok() ? std::get<0>(held_) : static_cast<T>(std::forward<U>(fallback));
    }
    const E& Error() const { return std::get<1>(held_); }

  private:
    std::variant<T, E> held_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
  public:
    Result() = default;
    template <class G>
    Result(Failure<G> failure) : error_(std::move(failure.Error)) {}

    bool Ok() const noexcept { return !error_.has_value(); }
    explicit operator bool() const noexcept { return Ok(); }
    const E& Error() const { return error_.value(); }

  private:
    std::optional<E> error_;
};

}  // namespace rtl
