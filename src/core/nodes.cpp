#include "core/nodes.hpp"

#include <unordered_map>

namespace ostrel::nodes {

namespace {

// The layouts of every module's node classes, by the member objects that use
// them.  Each extension module links its own copy of this library, so the
// table lives in pybind11's data shared by all modules of the process.
struct Registry {
    std::unordered_map<PyObject *, const Layout *> expr, dependencies, shift, printed;
};

Registry &registry() {
    static Registry *r = &py::get_or_create_shared_data<Registry>("ostrel.node_layouts");
    return *r;
}

// The member names, made once (with the interpreter running) and kept.
struct Names {
    PyObject *expr, *dependencies, *shift, *repr;
};

const Names &names() {
    static const Names n = [] {
        auto interned = [](const char *name) {
            PyObject *s = PyUnicode_InternFromString(name);
            if (s == nullptr) throw py::error_already_set();
            return s;
        };
        return Names{interned("expr"), interned("dependencies"), interned("shift"),
                     interned("__repr__")};
    }();
    return n;
}

// The layout that answers `name` for `node`, or null when the node's class
// answers it with a member of its own.
const Layout *layout_of(const std::unordered_map<PyObject *, const Layout *> &map,
                        py::handle node, PyObject *name) {
    PyObject *member = _PyType_Lookup(Py_TYPE(node.ptr()), name);  // borrowed; no error set
    if (member == nullptr) return nullptr;
    auto it = map.find(member);
    if (it == map.end()) return nullptr;
    return it->second;
}

}  // namespace

py::object shift_if_need(py::handle factor, py::handle target, py::handle shifted_class) {
    py::object s = factor.attr("shift");
    py::object t = py::reinterpret_borrow<py::object>(target);
    if (s < t) return shifted_class(factor, t - s);
    return py::reinterpret_borrow<py::object>(factor);
}

void define_layout(py::handle cls, const Layout &layout) {
    Registry &r = registry();
    auto add = [&](std::unordered_map<PyObject *, const Layout *> &map, PyObject *name) {
        PyObject *member = _PyType_Lookup(reinterpret_cast<PyTypeObject *>(cls.ptr()), name);
        if (member == nullptr) throw std::logic_error("a node class without its member");
        Py_INCREF(member);  // a key of the table for the life of the process
        map[member] = &layout;
    };
    if (layout.tree) {
        add(r.expr, names().expr);
        add(r.dependencies, names().dependencies);
    }
    if (layout.look_back) add(r.shift, names().shift);
    if (layout.printed) add(r.printed, names().repr);
}

py::object expr(py::handle root, const Layout &root_layout) {
    const auto &layouts = registry().expr;
    // One frame per node whose tree is being built: its parts, the trees of
    // the parts done so far, and the next part to do.
    struct Frame {
        py::handle node;
        py::object func;
        std::vector<Part> parts;
        std::vector<py::object> done;
        std::size_t next = 0;
    };
    // Trees already built in this walk, by node: a shared sub-tree is built
    // once and appears as one object wherever the node occurs.  Each entry
    // keeps its node alive: an operand computed on access (a property of a
    // user's subclass) is held only by its parent's frame, and once that is
    // gone a new node could take its address and be answered with its tree.
    struct Built {
        py::object node, tree;
    };
    std::unordered_map<PyObject *, Built> built;
    std::vector<Frame> stack;
    auto open = [&](py::handle node, const Layout &layout) {
        Frame f;
        f.node = node;
        layout.tree(node, f.func, f.parts);
        f.done.reserve(f.parts.size());
        stack.push_back(std::move(f));
    };
    open(root, root_layout);
    py::object result;
    while (true) {
        Frame &top = stack.back();
        if (top.next < top.parts.size()) {
            const Part &part = top.parts[top.next];
            if (!part.node) {
                top.done.push_back(part.value);
                ++top.next;
                continue;
            }
            auto seen = built.find(part.value.ptr());
            if (seen != built.end()) {
                top.done.push_back(seen->second.tree);
                ++top.next;
                continue;
            }
            if (const Layout *layout = layout_of(layouts, part.value, names().expr)) {
                open(part.value, *layout);  // `top` may move: not used below
                continue;
            }
            py::object tree = part.value.attr("expr");
            built.emplace(part.value.ptr(), Built{part.value, tree});
            top.done.push_back(std::move(tree));
            ++top.next;
            continue;
        }
        if (top.func.is_none()) {
            result = top.done.at(0);
        } else {
            py::tuple args(top.done.size());
            for (std::size_t i = 0; i < top.done.size(); ++i) args[i] = std::move(top.done[i]);
            result = py::make_tuple(top.func, std::move(args));
        }
        built.emplace(top.node.ptr(), Built{py::reinterpret_borrow<py::object>(top.node), result});
        stack.pop_back();
        if (stack.empty()) return result;
        stack.back().done.push_back(result);
        ++stack.back().next;
    }
}

py::list dependencies(py::handle root, const Layout &root_layout) {
    const auto &layouts = registry().dependencies;
    py::list deps;
    std::vector<py::object> pending;  // operand nodes still to visit, the next one last
    auto expand = [&](py::handle node, const Layout &layout) {
        py::object func;
        std::vector<Part> parts;
        layout.tree(node, func, parts);
        for (auto it = parts.rbegin(); it != parts.rend(); ++it)
            if (it->node) pending.push_back(std::move(it->value));
    };
    expand(root, root_layout);
    while (!pending.empty()) {
        py::object node = std::move(pending.back());
        pending.pop_back();
        if (const Layout *layout = layout_of(layouts, node, names().dependencies)) {
            expand(node, *layout);
            continue;
        }
        for (py::handle d : node.attr("dependencies")) deps.append(d);
    }
    return deps;
}

py::list distinct_dependencies(py::handle root) { return visit_distinct(root, nullptr); }

py::list visit_distinct(py::handle root, const NodeVisit &visit) {
    const auto &layouts = registry().dependencies;
    py::dict deps;  // as a set, in first-seen order
    // Nodes already expanded, kept alive while the walk runs: an operand made
    // on access could otherwise be freed and its address taken by another.
    std::unordered_map<PyObject *, py::object> expanded;
    std::vector<py::object> pending;  // nodes still to visit, the next one last
    std::vector<Part> parts;
    pending.push_back(py::reinterpret_borrow<py::object>(root));
    while (!pending.empty()) {
        py::object node = std::move(pending.back());
        pending.pop_back();
        if (!expanded.emplace(node.ptr(), node).second) continue;
        const Layout *layout = layout_of(layouts, node, names().dependencies);
        if (layout == nullptr) {
            if (visit) visit(node, py::handle(), {});
            for (py::handle d : node.attr("dependencies"))
                if (!deps.contains(d)) deps[d] = py::none();
            continue;
        }
        py::object func;
        parts.clear();
        layout->tree(node, func, parts);
        if (visit) visit(node, func, parts);
        for (auto it = parts.rbegin(); it != parts.rend(); ++it)
            if (it->node && !expanded.count(it->value.ptr())) pending.push_back(std::move(it->value));
    }
    return py::list(deps);
}

py::object shift(py::handle root, const Layout &root_layout) {
    return ShiftMemo().shift(root, &root_layout);
}

py::object ShiftMemo::shift(py::handle root, const Layout *root_layout) {
    const auto &layouts = registry().shift;
    struct Passed {
        py::object node, before, after;
    };
    std::vector<Passed> passed;  // from `root` down
    py::object node = py::reinterpret_borrow<py::object>(root);
    // A root's layout given by its own `shift` is used as given: looked up,
    // a subclass's `shift` that calls its parent's would be called again.
    const Layout *given = root_layout;
    py::object s;
    while (true) {
        auto seen = known_.find(node.ptr());
        if (seen != known_.end()) {
            s = seen->second.shift;
            break;
        }
        const Layout *layout = given ? given : layout_of(layouts, node, names().shift);
        given = nullptr;
        if (layout == nullptr) {
            s = node.attr("shift");
            known_[node.ptr()] = Known{node, s};
            break;
        }
        py::object stored, operand, before = py::none(), after = py::none();
        if (layout->look_back(node, stored, operand, before, after)) {
            s = std::move(stored);
            known_[node.ptr()] = Known{node, s};
            break;
        }
        passed.push_back({node, std::move(before), std::move(after)});
        node = std::move(operand);
    }
    // The same additions, in the same order, as the node's own `shift`.
    for (auto it = passed.rbegin(); it != passed.rend(); ++it) {
        if (!it->before.is_none()) s = it->before + s;
        if (!it->after.is_none()) s = s + it->after;
        known_[it->node.ptr()] = Known{it->node, s};
    }
    return s;
}

py::str printed(py::handle root, const Layout &root_layout) {
    const auto &layouts = registry().printed;
    py::list pieces;
    std::vector<Part> pending;  // the next part last
    auto expand = [&](py::handle node, const Layout &layout) {
        std::vector<Part> parts;
        layout.printed(node, parts);
        for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending.push_back(std::move(*it));
    };
    expand(root, root_layout);
    while (!pending.empty()) {
        Part part = std::move(pending.back());
        pending.pop_back();
        if (!part.node) {
            pieces.append(part.value);
            continue;
        }
        if (const Layout *layout = layout_of(layouts, part.value, names().repr)) {
            expand(part.value, *layout);
            continue;
        }
        pieces.append(py::repr(part.value));
    }
    return py::str("").attr("join")(pieces);
}

py::object call_opening(py::handle func) {
    return py::str(func.attr("__name__")) + py::str("(");
}

std::string name_of(py::handle func) {
    py::object name = py::getattr(func, "__name__", py::none());
    return name.is_none() ? std::string(py::repr(func)) : std::string(py::str(name));
}

void call_parts(py::handle func, py::handle operands, std::vector<Part> &parts) {
    parts.push_back(text(call_opening(func)));
    bool first = true;
    for (py::handle node : operands) {
        if (!first) parts.push_back(text(", "));
        parts.push_back({py::reinterpret_borrow<py::object>(node), true});
        first = false;
    }
    parts.push_back(text(")"));
}

}  // namespace ostrel::nodes
