// A small result type: an operation returns its value or one failure value.
// Failures never travel as C++ exceptions across component borders.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <optional>
#include <variant>

namespace dravon {

template <class E>
struct Failure {
  E error;
};

template <class E>
Failure<std::decay_t<E>> fail(E&& error) {
  return Failure<std::decay_t<E>>{std::forward<E>(error)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class U>
  Result(Failure<U> f) : v_(std::in_place_index<1>, std::move(f.error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }

  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }
  E take_error() { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

// Result of an operation that yields nothing on success.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <class U>
  Result(Failure<U> f) : err_(std::in_place, std::move(f.error)) {}

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  E& error() & { return *err_; }
  const E& error() const& { return *err_; }
  E take_error() { return std::move(*err_); }

 private:
  std::optional<E> err_;
};

}  // namespace dravon

// Propagate a failure: evaluates `expr` (a Result); on failure returns the
// error (converted by the enclosing function's return type).
#define DRAVON_TRY(expr)                                   \
  do {                                                     \
    auto&& dravon_try_r_ = (expr);                         \
    if (!dravon_try_r_.ok())                               \
      return ::dravon::fail(dravon_try_r_.take_error());   \
  } while (0)

#define DRAVON_CONCAT_INNER(a, b) a##b
#define DRAVON_CONCAT(a, b) DRAVON_CONCAT_INNER(a, b)
// Binds the value of a Result to `decl`, or returns its failure.
#define DRAVON_TRY_ASSIGN(decl, expr) \
  DRAVON_TRY_ASSIGN_IMPL(DRAVON_CONCAT(dravon_try_v_, __LINE__), decl, expr)
#define DRAVON_TRY_ASSIGN_IMPL(tmp, decl, expr)       \
  auto tmp = (expr);                                  \
  if (!tmp.ok()) return ::dravon::fail(tmp.take_error()); \
  decl = std::move(tmp).value()
