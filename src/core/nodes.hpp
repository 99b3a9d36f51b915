// Helpers shared by the modules that build factor nodes, and the walks that
// answer a node's protocol (`expr`, `dependencies`, `shift`, printed form).
//
// An expression may be nested to any depth (`sum()` over ten thousand
// factors nests ten thousand additions), so no walk recurses: each keeps its
// own stack and reads every node through its class's layout, which looks at
// that one node only.  A node of a class without a layout (a user's own
// AbstractFactor subclass, a leaf, a constant) answers through its own
// member, as it would anyway.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace ostrel::nodes {

namespace py = pybind11;

// The shift-alignment rule: a factor whose look-back is below `target` is
// wrapped in a ShiftedFactor (`shifted_class`) for the difference, so that
// every operand's result ends on the same day with the same length; a factor
// already at `target` is returned itself.
py::object shift_if_need(py::handle factor, py::handle target, py::handle shifted_class);

// One slot of a node's evaluation tree or printed form: an operand node,
// walked in its turn, or a plain value (a window, a count, a piece of text).
struct Part {
    py::object value;
    bool node;
};

// How the nodes of one class are made of their operands.  Each function reads
// the node's own attributes only, never a member of an operand.
struct Layout {
    // The evaluation tree: `func` over `parts`, each operand part standing
    // for its own tree.  A node whose `func` is left None is transparent: its
    // tree is its one operand's.  The operand parts, in order, are also the
    // nodes whose leaves make up the node's `dependencies`.
    void (*tree)(py::handle node, py::object &func, std::vector<Part> &parts) = nullptr;
    // The look-back: true with `stored` set when the node keeps its own;
    // otherwise false with the operand it builds on and the values added
    // before and after the operand's look-back, None for nothing (a window w
    // gives before = w - 1: (w - 1) + s, the order Python would add them in).
    bool (*look_back)(py::handle node, py::object &stored, py::object &operand,
                      py::object &before, py::object &after) = nullptr;
    // The printed form: text parts (str) and operand parts (printed in turn).
    void (*printed)(py::handle node, std::vector<Part> &parts) = nullptr;
};

// Makes `layout` the one the walks use for every node whose class answers
// `expr`, `dependencies`, `shift` or `__repr__` with `cls`'s own member (a
// null function leaves that member to itself).  Call once the class is built.
void define_layout(py::handle cls, const Layout &layout);

// The members of `node`, whose class's layout is `layout`.  Shared sub-trees
// are built once per call of `expr`, so the tree of an expression that reuses
// a node holds one tuple for it, however often it occurs.
py::object expr(py::handle node, const Layout &layout);
py::list dependencies(py::handle node, const Layout &layout);

// The distinct members of `node.dependencies` (leaves by field name, every
// other node by identity), in the order the list first names them.  The list
// names a leaf once per path that reaches it, which doubles with every level
// of an expression built by reusing its own nodes; this walk visits each
// distinct node once instead.  A node of a class without a layout answers
// with its own `dependencies`.
py::list distinct_dependencies(py::handle node);
// The same walk, calling `visit` once with each distinct node it meets: with
// its layout's callable and parts, or with a null callable and no parts for a
// node that answers with its own `dependencies`.
using NodeVisit =
    std::function<void(py::handle node, py::handle func, const std::vector<Part> &parts)>;
py::list visit_distinct(py::handle node, const NodeVisit &visit);
py::object shift(py::handle node, const Layout &layout);
py::str printed(py::handle node, const Layout &layout);

// Look-backs remembered by node for as long as the memo lives (one engine
// run).  A node's `shift` is worked out afresh on every read, down through its
// operands; a run reads it again and again, and in a deep expression every
// level would walk all the levels below it.  Here a walk stops at the first
// node it already knows and remembers every node it passes, so a run works out
// each look-back once.  The nodes are kept alive while they are remembered.
class ShiftMemo {
public:
    // `root_layout`: the root's layout, when the root's own `shift` asks.
    py::object shift(py::handle node, const Layout *root_layout = nullptr);
private:
    struct Known {
        py::object node, shift;
    };
    std::unordered_map<PyObject *, Known> known_;
};

inline Part operand(py::object node) { return {std::move(node), true}; }
inline Part plain(py::object value) { return {std::move(value), false}; }
inline Part text(py::object s) { return {std::move(s), false}; }
inline Part text(const char *s) { return {py::str(s), false}; }

// "name(": how a node printed by its callable's `__name__` opens.
py::object call_opening(py::handle func);
// Printed-form parts of "name(a, b, ...)": the callable's name over operand nodes.
void call_parts(py::handle func, py::handle operands, std::vector<Part> &parts);

// A callable as messages name it: its `__name__`, or its printed form without one.
std::string name_of(py::handle func);

}  // namespace ostrel::nodes
