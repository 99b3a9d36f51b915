// Writing Python expressions in C++ as they read, and run, in Python.
//
// Modules that only compose factors (the indicators) write formulas such as
//     RSV = (CLOSE - LLV(LOW, N)) / (HHV(HIGH, N) - LLV(LOW, N)) * 100
// where every operator, number and name must behave exactly as in Python:
//   - `100 - x` asks the number first and then the factor's reflected method;
//     `x > 0` builds a node (pybind11's own comparisons would truth-test it);
//   - `MA` and `CLOSE` are whatever the module holds under those names when
//     the formula runs, so a caller who rebinds a module-level name sees it used;
//   - operands are evaluated left to right and a callee before its arguments,
//     so the calls happen in the order written.  C++ leaves the order of the
//     operands of + or of a call's arguments open, so an `Expr` only records
//     the formula, and runs it in Python's order when a `Value` is made of it.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <functional>
#include <utility>

namespace ostrel::pyx {

namespace py = pybind11;

// A module-level name, read now: NameError when the module holds none.
py::object module_global(py::handle globals, const char *name);

class Expr;

// An evaluated Python value: the result of one statement, used as the same
// object wherever the formula names it again.
class Value {
public:
    Value(py::object o) : o_(std::move(o)) {}
    Value(const Expr &e);  // evaluates e

    const py::object &object() const { return o_; }

private:
    py::object o_;
};

// A module-level name that is looked up each time it is used, like a global
// name in a Python function body: as a value (`CLOSE`) or called (`MA(x, n)`).
class Global {
public:
    // `globals` points at the module's namespace, which is set when the module
    // loads, after the Globals naming it are made.
    constexpr Global(const py::handle *globals, const char *name)
        : globals_(globals), name_(name) {}

    py::object get() const { return module_global(*globals_, name_); }

    template <typename... Args>
    Expr operator()(const Args &...args) const;

private:
    const py::handle *globals_;
    const char *name_;
};

// A formula not yet run.  Numbers written in C++ become Python ints and floats,
// as literals would.
class Expr {
public:
    Expr(const Value &v) : run_([o = v.object()] { return o; }) {}
    Expr(const Global &g) : run_([g] { return g.get(); }) {}
    Expr(int n) : run_([n] { return py::object(py::int_(n)); }) {}
    Expr(double x) : run_([x] { return py::object(py::float_(x)); }) {}
    explicit Expr(std::function<py::object()> run) : run_(std::move(run)) {}

    py::object run() const { return run_(); }

private:
    std::function<py::object()> run_;
};

inline Value::Value(const Expr &e) : o_(e.run()) {}

template <typename... Args>
Expr Global::operator()(const Args &...args) const {
    return Expr([callee = *this, operands = std::array<Expr, sizeof...(Args)>{Expr(args)...}] {
        py::object f = callee.get();
        py::tuple values(operands.size());
        for (size_t i = 0; i < operands.size(); ++i) values[i] = operands[i].run();
        return f(*values);
    });
}

Expr operator+(const Expr &a, const Expr &b);
Expr operator-(const Expr &a, const Expr &b);
Expr operator*(const Expr &a, const Expr &b);
Expr operator/(const Expr &a, const Expr &b);  // true division
Expr operator&(const Expr &a, const Expr &b);
Expr operator>(const Expr &a, const Expr &b);
Expr operator<(const Expr &a, const Expr &b);
Expr operator>=(const Expr &a, const Expr &b);
Expr operator<=(const Expr &a, const Expr &b);
// No ==: on factors it is the identity test, never an element-wise node.

// int(x): truncation toward zero, as the builtin does it.
Expr to_int(const Expr &x);

}  // namespace ostrel::pyx
