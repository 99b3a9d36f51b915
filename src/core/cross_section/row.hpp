// What every cross-sectional kernel shares: the driver that hands a kernel one
// contiguous row at a time, the mean over a row's finite values, and the
// stable order of a row's present values.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/buffer.hpp"
#include "core/interrupt.hpp"

namespace ostrel::xs {

using buf::Mat;
namespace py = pybind11;

// A pandas frame stores each column (one instrument) contiguously, so one date
// is strided across memory.  The driver copies a block of rows into row-major
// scratch (one cache line per instrument for 8 rows), calls
//     fn(rows, out_row, ncols)
// with rows[k] the current row of input k, and writes each block of results
// back into the column-major output the same way.
//
// Blocks of rows are shared out to a few threads; each thread calls its own
// copy of fn, so per-row scratch a kernel keeps in fn (captured by value) is
// never shared, while what it captures by reference is read-only.  Between
// blocks every thread looks for Ctrl-C (interrupt.hpp): the calling thread
// hears it, and the others stop with it.
inline constexpr py::ssize_t kBlockRows = 8;

// Runs n copies of task, one on the calling thread; rethrows the first error.
// Once one copy fails, the others end at their next interrupt::check().
void run_copies(unsigned n, const std::function<void()> &task);

// Threads for one call: the work is bound by memory traffic and stops scaling
// after a few; a small table is not worth starting any.  `weight` is the work
// per cell against a pass over it: a kernel that sorts each row does about
// kSortWeight times a pass's work, and a smaller table is worth threads.
inline constexpr py::ssize_t kSortWeight = 16;
unsigned thread_count(py::ssize_t rows, py::ssize_t cols, py::ssize_t weight = 1);

template <typename Out, typename Fn>
void for_each_row(const std::vector<Mat<double>> &ins, Out *out, const Fn &fn,
                  py::ssize_t weight = 1) {
    const py::ssize_t rows = ins.front().rows, cols = ins.front().cols;
    if (rows == 0 || cols == 0) return;
    std::atomic<py::ssize_t> next{0};
    run_copies(thread_count(rows, cols, weight), [&ins, out, rows, cols, &next, fn = Fn(fn)]() mutable {
        const std::size_t k = ins.size(), width = static_cast<std::size_t>(cols);
        std::vector<double> in_block(k * kBlockRows * width);
        std::vector<Out> out_block(kBlockRows * width);
        std::vector<const double *> current(k);
        interrupt::Ticker tick;
        for (py::ssize_t r0; (r0 = next.fetch_add(kBlockRows)) < rows;) {
            tick(static_cast<std::ptrdiff_t>(k) * kBlockRows * cols);
            const py::ssize_t nb = std::min(kBlockRows, rows - r0);
            for (std::size_t m = 0; m < k; ++m) {
                double *block = &in_block[m * kBlockRows * width];
                for (py::ssize_t c = 0; c < cols; ++c)
                    for (py::ssize_t b = 0; b < nb; ++b) block[b * cols + c] = ins[m](r0 + b, c);
            }
            for (py::ssize_t b = 0; b < nb; ++b) {
                for (std::size_t m = 0; m < k; ++m)
                    current[m] = &in_block[(m * kBlockRows + b) * width];
                fn(current.data(), &out_block[b * width], width);
            }
            for (py::ssize_t c = 0; c < cols; ++c)
                for (py::ssize_t b = 0; b < nb; ++b)
                    out[c * rows + r0 + b] = out_block[b * cols + c];
        }
    });
}

// fn(i) for i in [0, n) on a few threads, `work` the cost of one i in values
// read; fn must be safe to run concurrently for different i.  Stops between
// items like the row drivers.
template <typename Fn>
void for_each_index(std::size_t n, std::size_t work, const Fn &fn) {
    std::atomic<std::size_t> next{0};
    run_copies(thread_count(static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(work)), [&]() {
        interrupt::Ticker tick;
        for (std::size_t i; (i = next.fetch_add(1)) < n;) {
            tick(static_cast<std::ptrdiff_t>(work));
            fn(i);
        }
    });
}

// One input: fn(row, out_row, ncols).
template <typename Out, typename Fn>
void for_each_row(const Mat<double> &in, Out *out, const Fn &fn, py::ssize_t weight = 1) {
    for_each_row(std::vector<Mat<double>>{in}, out,
                 [fn = Fn(fn)](const double *const *rows, Out *y, std::size_t n) mutable {
                     fn(rows[0], y, n);
                 }, weight);
}

// Mean of finite values, accumulated as offsets from the first one.  A
// constant row then has a mean exactly equal to its value: summed directly,
// 0.1 + 0.1 + 0.1 is 0.30000000000000004, the mean is off by one unit, and a
// z-score of (0.1, 0.1, 0.1) comes out as +-1.15 instead of NaN.  The offsets
// also keep the digits of values with a large common level (prices in the
// thousands moving by cents).
struct FiniteMean {
    double ref = 0.0, sum = 0.0;
    std::int64_t n = 0;

    void add(double v) {
        if (!std::isfinite(v)) return;
        if (n == 0) ref = v;
        sum += v - ref;
        ++n;
    }
    // NaN when there was no finite value.
    double value() const { return n == 0 ? NAN : ref + sum / static_cast<double>(n); }
};

// The present (non-NaN) cells of a row in value order, ties in column order:
// a stable least-significant-digit radix sort on the values' bit patterns,
// mapped so that unsigned order is numeric order.  A row of a few thousand
// values sorts in a few passes of plain counting, several times faster than a
// comparison sort.
class RowOrder {
public:
    // Sorts the row; afterwards index()[0..count) are the positions of the
    // present cells, smallest value first (largest first when !ascending).
    std::size_t sort(const double *x, std::size_t n, bool ascending);
    const std::uint32_t *index() const { return idx_.data(); }
    // Their keys in the same order: equal keys are equal values, and
    // neighbouring keys are read in turn, where the values are scattered.
    const std::uint64_t *keys() const { return keys_.data(); }
    // fn(i, j) for each run i..j of equal values among the first m sorted,
    // in order.
    template <typename Fn>
    void for_each_tie(std::size_t m, Fn &&fn) const {
        for (std::size_t i = 0, j; i < m; i = j + 1) {
            for (j = i; j + 1 < m && keys_[j + 1] == keys_[i];) ++j;
            fn(i, j);
        }
    }

private:
    std::vector<std::uint64_t> keys_, keys_tmp_;
    std::vector<std::uint32_t> idx_, idx_tmp_;
};

}  // namespace ostrel::xs
