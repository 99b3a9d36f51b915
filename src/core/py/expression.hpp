// Python expressions written in C++ as they read, and run as Python runs them.
//
// The indicators and the formulaic alphas are long lists of formulas such as
//     RSV = (CLOSE - LLV(LOW, N)) / (HHV(HIGH, N) - LLV(LOW, N)) * 100
//     RANK(TS_ARGMAX(SIGNEDPOWER(IF(RETURNS < 0, STDDEV(RETURNS, 20), CLOSE), 2.0), 5)) - 0.5
// in which every operator, number and name must behave exactly as in Python.
// C++ fixes no order among a call's arguments or the two sides of `+`, so an
// `Expr` only records the formula's shape; `run` then evaluates it as the
// Python line would:
//   - left to right, a callee before its arguments, so the calls happen in the
//     order written;
//   - a name is read when the formula runs, from its module's namespace and
//     then the builtins (`Globals`), so a caller who rebinds a module-level
//     name sees it used, and a missing one raises Python's own NameError;
//   - every operator goes through the interpreter: `100 - x` asks the number
//     first and then the factor's reflected method, `x > 0` builds a node
//     (pybind11's own comparisons would truth-test it), and any error passes
//     through as it stands.
// Numbers written in C++ become a Python int or float, as literals would.
// Arithmetic between two plain numbers, such as the weight `(1 - 0.318108)`,
// is done by C++ before any Expr exists; in doubles it gives the same number
// Python would (between two ints only + - * do: C++ `/` truncates).
// `a ** b` is written `pow(a, b)` and `int(x)` `to_int(x)`.  There is no `==`:
// between factors it is the identity test, never an element-wise node.
//
// A statement's result is a `Value`: evaluated when it is made, and the same
// object wherever a later formula names it.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <utility>
#include <vector>

namespace ostrel::pyx {

namespace py = pybind11;

class Expr;

// A module's namespace, read by the names of its formulas each time one runs,
// as a Python function reads its module's globals.
class Globals {
public:
    // Set when the module loads, after the formulas naming it are made.  The
    // namespace is kept alive for every later run; binding again lets go of
    // the previous one.
    void bind(py::handle ns);

    // `name` as a formula writes it.
    Expr name(const char *name) const;

    // The value `name` has now.
    py::object get(const char *name) const;

private:
    py::handle ns_;
};

// An evaluated Python value.
class Value {
public:
    Value(py::object o) : o_(std::move(o)) {}  // NOLINT(google-explicit-constructor)
    Value(const Expr &e);                      // NOLINT(google-explicit-constructor): runs e

    const py::object &object() const { return o_; }

private:
    py::object o_;
};

// A formula not yet run.
class Expr {
public:
    // Numbers and values stand in formulas as written.
    Expr(int value);           // NOLINT(google-explicit-constructor)
    Expr(double value);        // NOLINT(google-explicit-constructor)
    Expr(const Value &value);  // NOLINT(google-explicit-constructor)

    // `x.attribute`.
    Expr attr(const char *attribute) const;

    // A call with positional arguments: `RANK(x)`, `SUM(x, 5)`.
    template <typename... Args>
    Expr operator()(const Args &...args) const {
        return call(std::vector<Expr>{Expr(args)...});
    }

    // The Python object the formula gives.
    py::object run() const;

    enum class Op { Add, Sub, Mul, Div, Pow, And, Or, Less, LessEqual, Greater, GreaterEqual };
    static Expr binary(Op op, const Expr &left, const Expr &right);

private:
    friend class Globals;
    struct Node;
    explicit Expr(std::shared_ptr<const Node> node);
    Expr call(std::vector<Expr> args) const;

    std::shared_ptr<const Node> node_;
};

inline Value::Value(const Expr &e) : o_(e.run()) {}

inline Expr operator+(const Expr &a, const Expr &b) { return Expr::binary(Expr::Op::Add, a, b); }
inline Expr operator-(const Expr &a, const Expr &b) { return Expr::binary(Expr::Op::Sub, a, b); }
inline Expr operator*(const Expr &a, const Expr &b) { return Expr::binary(Expr::Op::Mul, a, b); }
// True division.
inline Expr operator/(const Expr &a, const Expr &b) { return Expr::binary(Expr::Op::Div, a, b); }
inline Expr operator&(const Expr &a, const Expr &b) { return Expr::binary(Expr::Op::And, a, b); }
inline Expr operator|(const Expr &a, const Expr &b) { return Expr::binary(Expr::Op::Or, a, b); }
inline Expr operator<(const Expr &a, const Expr &b) { return Expr::binary(Expr::Op::Less, a, b); }
inline Expr operator<=(const Expr &a, const Expr &b) {
    return Expr::binary(Expr::Op::LessEqual, a, b);
}
inline Expr operator>(const Expr &a, const Expr &b) {
    return Expr::binary(Expr::Op::Greater, a, b);
}
inline Expr operator>=(const Expr &a, const Expr &b) {
    return Expr::binary(Expr::Op::GreaterEqual, a, b);
}
// `base ** exponent`.
inline Expr pow(const Expr &base, const Expr &exponent) {
    return Expr::binary(Expr::Op::Pow, base, exponent);
}
// `int(x)`: truncation toward zero, the builtin type called on x.
Expr to_int(const Expr &x);

}  // namespace ostrel::pyx
