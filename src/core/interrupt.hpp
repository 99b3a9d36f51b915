// Ctrl-C inside long native loops.
//
// Python runs its signal handlers between bytecodes, on the main thread only;
// a C++ loop that runs for a minute, with the GIL or without it, would hold a
// KeyboardInterrupt back for that minute.  Long loops therefore call check()
// between units of work (a row, a block, an instrument), directly or through a
// Ticker:
// - with the GIL held, check() runs the handlers at once (PyErr_CheckSignals,
//   one flag test while no signal is pending);
// - inside a Released scope (the GIL released around a pure C++ loop) on the
//   main thread, it takes the GIL back for a moment, at most every 50 ms, to
//   run them; elsewhere a released thread cannot receive signals and does not
//   look;
// - on a worker thread of a Crew, it ends the worker's copy once the crew is
//   told to stop (its calling thread was interrupted, or another copy failed).
// A handler's exception (KeyboardInterrupt, or whatever a handler raises)
// leaves check() as py::error_already_set and reaches the caller unchanged
// once the GIL is back.  Loops must therefore hold what they own in RAII
// objects, as they do anyway.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstddef>
#include <exception>

namespace ostrel::interrupt {

namespace py = pybind11;

// Throws when the run must stop (see above); otherwise returns at once.
void check();

// Calls check() once per kEvery units of work, whatever a unit is (a value
// read, a cell written); between calls it costs one subtraction.  A short call
// (one instrument's series) never reaches a check.
class Ticker {
public:
    void operator()(std::ptrdiff_t work = 1) {
        if ((left_ -= work) <= 0) {
            left_ = kEvery;
            check();
        }
    }

private:
    static constexpr std::ptrdiff_t kEvery = std::ptrdiff_t{1} << 16;
    std::ptrdiff_t left_ = kEvery;
};

// for (i = begin; i < end; ++i) body(i), with a check() between stretches of
// Ticker's kEvery indices: a one-pass loop over a series of any length.
template <typename Body>
void for_range(std::ptrdiff_t begin, std::ptrdiff_t end, Body &&body) {
    constexpr std::ptrdiff_t kStretch = std::ptrdiff_t{1} << 16;
    while (end - begin > kStretch) {
        for (const std::ptrdiff_t stop = begin + kStretch; begin < stop; ++begin) body(begin);
        check();
    }
    for (; begin < end; ++begin) body(begin);
}

// The GIL released for a pure C++ loop (as py::gil_scoped_release), with
// Ctrl-C still heard by check() inside it.  Made and ended with the GIL held.
class Released {
public:
    Released();
    ~Released();
    Released(const Released &) = delete;
    Released &operator=(const Released &) = delete;

private:
    int previous_mode_;
    py::gil_scoped_release nogil_;
};

// Threads that run copies of one task.  Each copy is run under a Member;
// stop() makes check() end every other copy at its next call.
class Crew {
public:
    // Thrown by check() in a copy of a stopped crew; the crew's owner keeps
    // the error that stopped it and drops these.
    struct Stopped : std::exception {
        const char *what() const noexcept override { return "stopped"; }
    };

    class Member {
    public:
        // `worker`: a thread of the crew's own, with no Python thread state;
        // false for the calling thread, which also keeps hearing signals.
        Member(const Crew &crew, bool worker);
        ~Member();
        Member(const Member &) = delete;
        Member &operator=(const Member &) = delete;

    private:
        const std::atomic<bool> *previous_stop_;
        int previous_mode_;
    };

    void stop() { stop_.store(true, std::memory_order_relaxed); }

private:
    std::atomic<bool> stop_{false};
};

}  // namespace ostrel::interrupt
