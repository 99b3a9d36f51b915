#include "core/interrupt.hpp"

#include <pybind11/gil_safe_call_once.h>

#include <chrono>
#include <optional>

namespace ostrel::interrupt {

namespace {

using Clock = std::chrono::steady_clock;

// Long enough that taking the GIL back costs nothing measurable (another
// thread may hold it for up to the interpreter's 5 ms switch interval), short
// enough that Ctrl-C is felt at once.
constexpr auto kInterval = std::chrono::milliseconds(50);

enum Mode : int {
    Held,      // outside any scope of ours: the GIL is probably held
    Released,  // in a Released scope on a thread that cannot receive signals
    Hearing,   // in a Released scope on the main thread
    Worker,    // a crew's own thread: never touches Python
};

struct State {
    int mode = Held;
    const std::atomic<bool> *stop = nullptr;
    Clock::time_point next{};
};
thread_local State state;

// Signals are delivered to the main thread of the main interpreter only.
bool on_main_thread() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<unsigned long> main;
    const unsigned long ident = main.call_once_and_store_result([] {
        return py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    }).get_stored();
    return PyThread_get_thread_ident() == ident;
}

// Runs the pending signal handlers with the GIL taken back for a moment.
void check_released() {
    const Clock::time_point now = Clock::now();
    if (now < state.next) return;
    state.next = now + kInterval;
    std::optional<py::error_already_set> raised;
    const PyGILState_STATE gil = PyGILState_Ensure();
    if (PyErr_CheckSignals() != 0) raised.emplace();  // takes the handler's exception
    PyGILState_Release(gil);
    if (raised) throw *raised;
}

}  // namespace

void check() {
    State &s = state;
    if (s.stop != nullptr && s.stop->load(std::memory_order_relaxed)) throw Crew::Stopped();
    switch (s.mode) {
        case Hearing:
            check_released();
            return;
        case Held:
            // PyGILState_Check: a thread that is not ours and holds no GIL
            // must not run handlers.
            if (PyGILState_Check() && PyErr_CheckSignals() != 0) throw py::error_already_set();
            return;
        default:
            return;
    }
}

namespace {

int enter_released() {
    const int previous = state.mode;
    state.mode = on_main_thread() ? Hearing : Released;
    state.next = Clock::now() + kInterval;
    return previous;
}

}  // namespace

Released::Released() : previous_mode_(enter_released()) {}

Released::~Released() { state.mode = previous_mode_; }

Crew::Member::Member(const Crew &crew, bool worker)
    : previous_stop_(state.stop), previous_mode_(state.mode) {
    state.stop = &crew.stop_;
    if (worker) state.mode = Worker;
}

Crew::Member::~Member() {
    state.stop = previous_stop_;
    state.mode = previous_mode_;
}

}  // namespace ostrel::interrupt
