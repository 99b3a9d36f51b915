/*
 * Expr records a formula as a tree of nodes that cannot be changed and are shared through
 * shared_ptr, so copying an Expr or nesting it in a larger one copies no node. The constructors
 * and name, attr, call and binary only build nodes. build walks the tree against a module
 * namespace, builds each node's children left to right through the Python C API, and lets any
 * Python error out as error_already_set.
 */
#include "core/py/formula.hpp"

#include <stdexcept>
#include <utility>

#include "core/py/names.hpp"

namespace ostrel::formula {

// Only the fields of a node's kind are read; operands holds its children in the order build builds
// them.
struct Expr::Node {
    enum class Kind { Int, Float, Name, Attr, Call, Binary };
    Kind kind;
    long integer = 0;
    double real = 0.0;
    // The pointer is kept, not the text, so the string must outlive every build; string literals
    // do.
    const char *text = nullptr;  // Name, Attr
    Op op = Op::Add;             // Binary
    std::vector<Expr> operands;  // Attr: object; Call: callee, arguments; Binary: left, right
};

Expr::Expr(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

Expr::Expr(int value) {
    auto node = std::make_shared<Node>();
    node->kind = Node::Kind::Int;
    node->integer = value;
    node_ = std::move(node);
}

Expr::Expr(double value) {
    auto node = std::make_shared<Node>();
    node->kind = Node::Kind::Float;
    node->real = value;
    node_ = std::move(node);
}

Expr Expr::name(const char *name) {
    auto node = std::make_shared<Node>();
    node->kind = Node::Kind::Name;
    node->text = name;
    return Expr(std::move(node));
}

Expr Expr::attr(const char *attribute) const {
    auto node = std::make_shared<Node>();
    node->kind = Node::Kind::Attr;
    node->text = attribute;
    node->operands = {*this};
    return Expr(std::move(node));
}

Expr Expr::call(std::vector<Expr> args) const {
    auto node = std::make_shared<Node>();
    node->kind = Node::Kind::Call;
    node->operands.reserve(args.size() + 1);
    // The callee goes ahead of its arguments, so build looks it up first: SUM(x, 5) has the
    // operands SUM, x, 5.
    node->operands.push_back(*this);
    for (Expr &arg : args) node->operands.push_back(std::move(arg));
    return Expr(std::move(node));
}

Expr Expr::binary(Op op, const Expr &left, const Expr &right) {
    auto node = std::make_shared<Node>();
    node->kind = Node::Kind::Binary;
    node->op = op;
    node->operands = {left, right};
    return Expr(std::move(node));
}

namespace {

// Each C API call here returns a new reference, or nullptr with a Python error set, which is
// thrown as it stands.
py::object steal(PyObject *result) {
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

py::object apply(Expr::Op op, const py::object &a, const py::object &b) {
    switch (op) {
        case Expr::Op::Add: return steal(PyNumber_Add(a.ptr(), b.ptr()));
        case Expr::Op::Sub: return steal(PyNumber_Subtract(a.ptr(), b.ptr()));
        case Expr::Op::Mul: return steal(PyNumber_Multiply(a.ptr(), b.ptr()));
        case Expr::Op::Div: return steal(PyNumber_TrueDivide(a.ptr(), b.ptr()));
        // Py_None as the third argument asks for two-argument pow, with no modulus.
        case Expr::Op::Pow: return steal(PyNumber_Power(a.ptr(), b.ptr(), Py_None));
        case Expr::Op::Or: return steal(PyNumber_Or(a.ptr(), b.ptr()));
        case Expr::Op::Less: return steal(PyObject_RichCompare(a.ptr(), b.ptr(), Py_LT));
    }
    throw std::logic_error("unknown operator");
}

}  // namespace

py::object Expr::build(const py::dict &ns) const {
    const Node &n = *node_;
    switch (n.kind) {
        // The long stored becomes a Python int and the double a float, so 2 and 2.0 keep the types
        // Python gives them.
        case Node::Kind::Int: return py::int_(n.integer);
        case Node::Kind::Float: return py::float_(n.real);
        case Node::Kind::Name: return pyx::lookup(ns, n.text);
        case Node::Kind::Attr: return n.operands[0].build(ns).attr(n.text);
        case Node::Kind::Call: {
            py::object callee = n.operands[0].build(ns);
            py::tuple args(n.operands.size() - 1);
            // The arguments are built in order, each after the callee; a null keyword dict makes
            // the call positional only.
            for (std::size_t i = 1; i < n.operands.size(); ++i)
                args[i - 1] = n.operands[i].build(ns);
            return steal(PyObject_Call(callee.ptr(), args.ptr(), nullptr));
        }
        case Node::Kind::Binary: {
            // Left is built before right, as Python evaluates them, so an error on the left, such
            // as a NameError, is raised before the right side is built.
            py::object left = n.operands[0].build(ns);
            py::object right = n.operands[1].build(ns);
            return apply(n.op, left, right);
        }
    }
    throw std::logic_error("unknown formula node");
}

}  // namespace ostrel::formula
