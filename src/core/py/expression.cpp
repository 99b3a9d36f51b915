/*
 * Formulas are stored as immutable trees of shared nodes and evaluated through the Python C API.
 * Each constructor or operator wraps its parts in a new Node, sharing subtrees rather than copying
 * them. run walks a tree depth-first, left to right, and passes each C-API result through checked,
 * so a Python error surfaces as error_already_set.
 */
#include "core/py/expression.hpp"

#include <stdexcept>

#include "core/py/errors.hpp"
#include "core/py/names.hpp"

namespace ostrel::pyx {

struct Expr::Node {
    enum class Kind { Integer, Real, Object, Name, Attr, Call, Binary };
    explicit Node(Kind k) : kind(k) {}

    Kind kind;
    long integer = 0;
    double real = 0.0;
    py::object object;                 // Object
    const Globals *globals = nullptr;  // Name
    const char *text = nullptr;        // Name, Attr
    Op op = Op::Add;                   // Binary
    std::vector<Expr> operands;        // Attr: object; Call: callee, arguments; Binary: left, right
};

void Globals::bind(py::handle ns) {
    // The new namespace gains its reference before the old one loses its own, so binding the same
    // namespace again never lets its count fall to zero in between.
    ns.inc_ref();
    ns_.dec_ref();
    ns_ = ns;
}

Expr Globals::name(const char *name) const {
    auto n = std::make_shared<Expr::Node>(Expr::Node::Kind::Name);
    // The node points to this Globals rather than copying it, so a later bind is seen by formulas
    // already built, and this object must outlive every one of them.
    n->globals = this;
    n->text = name;
    return Expr(std::move(n));
}

py::object Globals::get(const char *name) const { return lookup(ns_, name); }

Expr::Expr(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

Expr::Expr(int value) {
    auto n = std::make_shared<Node>(Node::Kind::Integer);
    n->integer = value;
    node_ = std::move(n);
}

Expr::Expr(double value) {
    auto n = std::make_shared<Node>(Node::Kind::Real);
    n->real = value;
    node_ = std::move(n);
}

Expr::Expr(const Value &value) {
    auto n = std::make_shared<Node>(Node::Kind::Object);
    n->object = value.object();
    node_ = std::move(n);
}

Expr Expr::attr(const char *attribute) const {
    auto n = std::make_shared<Node>(Node::Kind::Attr);
    n->text = attribute;
    n->operands = {*this};
    return Expr(std::move(n));
}

Expr Expr::call(std::vector<Expr> args) const {
    auto n = std::make_shared<Node>(Node::Kind::Call);
    // The callee goes at operands[0] with the arguments after it, which run relies on when it
    // sizes the argument tuple as operands.size() - 1.
    n->operands.reserve(args.size() + 1);
    n->operands.push_back(*this);
    for (Expr &arg : args) n->operands.push_back(std::move(arg));
    return Expr(std::move(n));
}

Expr Expr::binary(Op op, const Expr &left, const Expr &right) {
    auto n = std::make_shared<Node>(Node::Kind::Binary);
    n->op = op;
    n->operands = {left, right};
    return Expr(std::move(n));
}

namespace {

py::object apply(Expr::Op op, const py::object &a, const py::object &b) {
    PyObject *l = a.ptr(), *r = b.ptr();
    switch (op) {
        case Expr::Op::Add: return checked(PyNumber_Add(l, r));
        case Expr::Op::Sub: return checked(PyNumber_Subtract(l, r));
        case Expr::Op::Mul: return checked(PyNumber_Multiply(l, r));
        case Expr::Op::Div: return checked(PyNumber_TrueDivide(l, r));
        // Python's three-argument pow with None as the modulus, the same as a ** b.
        case Expr::Op::Pow: return checked(PyNumber_Power(l, r, Py_None));
        case Expr::Op::And: return checked(PyNumber_And(l, r));
        case Expr::Op::Or: return checked(PyNumber_Or(l, r));
        case Expr::Op::Less: return checked(PyObject_RichCompare(l, r, Py_LT));
        case Expr::Op::LessEqual: return checked(PyObject_RichCompare(l, r, Py_LE));
        case Expr::Op::Greater: return checked(PyObject_RichCompare(l, r, Py_GT));
        case Expr::Op::GreaterEqual: return checked(PyObject_RichCompare(l, r, Py_GE));
    }
    throw std::logic_error("unknown operator");
}

}  // namespace

py::object Expr::run() const {
    const Node &n = *node_;
    switch (n.kind) {
        case Node::Kind::Integer: return py::int_(n.integer);
        case Node::Kind::Real: return py::float_(n.real);
        case Node::Kind::Object: return n.object;
        case Node::Kind::Name: return n.globals->get(n.text);
        case Node::Kind::Attr: return n.operands[0].run().attr(n.text);
        case Node::Kind::Call: {
            // The callee runs before the arguments, and the arguments run in order. For RANK(x),
            // operands is {RANK, x} and args is a one-element tuple.
            py::object callee = n.operands[0].run();
            py::tuple args(n.operands.size() - 1);
            for (std::size_t i = 1; i < n.operands.size(); ++i) args[i - 1] = n.operands[i].run();
            return checked(PyObject_Call(callee.ptr(), args.ptr(), nullptr));
        }
        case Node::Kind::Binary: {
            // Both sides are run into named objects first, left before right, because running them
            // as arguments to apply would leave their order unspecified.
            py::object left = n.operands[0].run();
            py::object right = n.operands[1].run();
            return apply(n.op, left, right);
        }
    }
    throw std::logic_error("unknown expression node");
}

Expr to_int(const Expr &x) {
    // The builtin int, borrowed from the interpreter's static type object, becomes a Value, so the
    // formula calls that type just as int(x) would.
    const Value int_type =
        py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyLong_Type));
    return Expr(int_type)(x);
}

}  // namespace ostrel::pyx
