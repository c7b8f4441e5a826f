// Errors are values: every fallible operation returns Result<T, E> with its module's error type.
#pragma once

#include <expected>
#include <utility>

namespace quarvel {

template <class T, class E>
using Result = std::expected<T, E>;

using std::unexpected;

}  // namespace quarvel

#define QV_CONCAT_INNER_(a, b) a##b
#define QV_CONCAT_(a, b) QV_CONCAT_INNER_(a, b)

// Returns the error of `expr` from the enclosing function (converted to its error type).
#define QV_TRY(expr)                                                   \
  do {                                                                 \
    auto&& qv_try_result_ = (expr);                                    \
    if (!qv_try_result_) {                                             \
      return ::std::unexpected(::std::move(qv_try_result_).error());   \
    }                                                                  \
  } while (false)

// Returns the error of `expr`, wrapped by `wrap(error)`, from the enclosing function.
#define QV_TRY_MAP(expr, wrap)                                              \
  do {                                                                      \
    auto&& qv_try_result_ = (expr);                                         \
    if (!qv_try_result_) {                                                  \
      return ::std::unexpected((wrap)(::std::move(qv_try_result_).error())); \
    }                                                                       \
  } while (false)

// `QV_ASSIGN_OR_RETURN(auto x, f());` declares x from the value, or returns the error.
#define QV_ASSIGN_OR_RETURN(lhs, expr) QV_ASSIGN_OR_RETURN_IMPL_(QV_CONCAT_(qv_result_, __LINE__), lhs, expr)
#define QV_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)          \
  auto tmp = (expr);                                       \
  if (!tmp) {                                              \
    return ::std::unexpected(::std::move(tmp).error());    \
  }                                                        \
  lhs = ::std::move(*tmp)
