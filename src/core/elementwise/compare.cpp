/*
 * Marks, for two operands that are each a one-dimensional series or a plain number, the days on
 * which the first crosses above the second. cross checks the operands and their lengths,
 * visit_operand turns each into a typed view (a number becomes a stride-0 view), and the nested
 * lambdas compare each pair of neighbouring days in a common type with the GIL released.
 */
#include "core/elementwise/compare.hpp"

#include <string>
#include <type_traits>

namespace ostrel::elementwise {

namespace {

using buf::Vec;

// Integers of one signedness compare in their common type; a signed/unsigned mix or any floating
// type compares as double, so -1 stays below 0u.
template <typename A, typename B>
using Common = std::conditional_t<std::is_integral_v<A> && std::is_integral_v<B> &&
                                      std::is_signed_v<A> == std::is_signed_v<B>,
                                  std::common_type_t<A, B>, double>;

// Calls fn(Vec<T>) over the operand's series, or over a view of `n` copies of
// its number (stride 0: the number is read in place, never repeated).
template <typename Fn>
void visit_operand(const Operand &op, py::ssize_t n, Fn &&fn) {
    if (op.series) {
        buf::visit(*op.series, fn);
    } else {
        // With stride 0 every index reads op.number, so a length of n costs no memory.
        fn(Vec<double>{reinterpret_cast<const char *>(&op.number), n, 0});
    }
}

py::ssize_t series_length(const py::array &a) {
    if (a.ndim() != 1) throw py::value_error("cross: expected a one-dimensional array");
    return a.shape(0);
}

}  // namespace

py::array_t<bool> cross(const Operand &a, const Operand &b) {
    if (!a.series && !b.series) throw py::type_error("cross: at least one series expected");
    const py::ssize_t n = a.series ? series_length(*a.series) : series_length(*b.series);
    if (a.series && b.series && series_length(*b.series) != n) {
        throw py::value_error("cross: series of different lengths " + std::to_string(n) +
                              " and " + std::to_string(series_length(*b.series)));
    }
    // One flag per pair of neighbouring days; a length of 0 gives 0, not -1.
    auto result = buf::empty<bool>(n > 0 ? n - 1 : 0);
    bool *out = buf::out(result);
    visit_operand(a, n, [&](auto x) {
        visit_operand(b, n, [&](auto y) {
            using C = Common<std::remove_const_t<decltype(x[0])>,
                             std::remove_const_t<decltype(y[0])>>;
            buf::without_gil([&] {
                interrupt::for_range(0, n - 1, [&](py::ssize_t k) {
                    // Example: x = (1, 3) and y = (2, 2) give 3 > 2 and 1 <= 2, so out[0] is true;
                    // a NaN on either day makes the comparison false.
                    const bool above = static_cast<C>(x[k + 1]) > static_cast<C>(y[k + 1]);
                    const bool was_at_or_below = static_cast<C>(x[k]) <= static_cast<C>(y[k]);
                    out[k] = above && was_at_or_below;
                });
            });
        });
    });
    return result;
}

}  // namespace ostrel::elementwise
