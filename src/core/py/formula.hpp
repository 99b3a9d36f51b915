// Factor formulas written as C++ expressions and built the way Python would
// run the same source line.
//
// A library of ready-made expressions (the formulaic alphas) is a long list of
// formulas such as
//     RANK(TS_ARGMAX(SIGNEDPOWER(IF(RETURNS < 0, STDDEV(RETURNS, 20), CLOSE), 2.0), 5)) - 0.5
// Calling the operators directly from C++ would leave the order of the calls
// to the compiler (C++ fixes no order among function arguments or the two
// sides of `+`), and Python's name lookup, reflected operators and errors
// would have to be imitated at every line.  Instead the C++ expression only
// records the formula's shape in an `Expr`; `build` then runs it exactly as
// the Python statement would: left to right, an operator's name looked up
// (module namespace, then builtins) before its arguments are built, every
// call and factor operator going through the interpreter, and any error
// raised as it stands.
//
// Plain numbers stay plain numbers: `2` becomes a Python int and `2.0` a
// float, and arithmetic between two C++ numbers, such as the weight
// `(1 - 0.318108)`, happens in C++ doubles, giving the same number Python
// would.  `**` is written `pow(a, b)`.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <vector>

namespace ostrel::formula {

namespace py = pybind11;

class Expr {
public:
    Expr(int value);     // NOLINT(google-explicit-constructor): numbers stand in formulas as written
    Expr(double value);  // NOLINT(google-explicit-constructor)

    // A name, looked up when the formula is built.
    static Expr name(const char *name);
    // `x.attr`.
    Expr attr(const char *attribute) const;
    // A call with positional arguments: `RANK(x)`, `SUM(x, 5)`.
    template <typename... Args>
    Expr operator()(const Args &...args) const {
        return call(std::vector<Expr>{Expr(args)...});
    }

    // The Python object the formula gives, names read from `ns`.
    py::object build(const py::dict &ns) const;

    enum class Op { Add, Sub, Mul, Div, Pow, Or, Less };
    static Expr binary(Op op, const Expr &left, const Expr &right);

private:
    struct Node;
    explicit Expr(std::shared_ptr<const Node> node);
    Expr call(std::vector<Expr> args) const;

    std::shared_ptr<const Node> node_;
};

inline Expr operator+(const Expr &a, const Expr &b) { return Expr::binary(Expr::Op::Add, a, b); }
inline Expr operator-(const Expr &a, const Expr &b) { return Expr::binary(Expr::Op::Sub, a, b); }
inline Expr operator*(const Expr &a, const Expr &b) { return Expr::binary(Expr::Op::Mul, a, b); }
inline Expr operator/(const Expr &a, const Expr &b) { return Expr::binary(Expr::Op::Div, a, b); }
inline Expr operator|(const Expr &a, const Expr &b) { return Expr::binary(Expr::Op::Or, a, b); }
inline Expr operator<(const Expr &a, const Expr &b) { return Expr::binary(Expr::Op::Less, a, b); }
// `a ** b`.
inline Expr pow(const Expr &base, const Expr &exponent) {
    return Expr::binary(Expr::Op::Pow, base, exponent);
}

}  // namespace ostrel::formula
