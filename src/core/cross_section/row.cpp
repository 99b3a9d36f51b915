#include "core/cross_section/row.hpp"

#include <array>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#ifdef __linux__
#include <sched.h>
#endif

namespace ostrel::xs {

namespace {

// Unsigned key whose order is the numeric order of the double: flip every bit
// of a negative value, only the sign bit of a positive one.  -0.0 is keyed as
// +0.0, since the two are equal values and must tie.
std::uint64_t order_key(double v) {
    if (v == 0.0) v = 0.0;
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return (bits >> 63) ? ~bits : bits | (std::uint64_t{1} << 63);
}

// The processors this process may run on (taskset, cpusets), not all the
// machine has.
py::ssize_t usable_processors() {
#ifdef __linux__
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

unsigned thread_count(py::ssize_t rows, py::ssize_t cols, py::ssize_t weight) {
    constexpr py::ssize_t kCellsPerThread = py::ssize_t{1} << 18;  // 2 MB of float64
    constexpr py::ssize_t kMostThreads = 8;
    static const py::ssize_t hardware = usable_processors();
    const py::ssize_t blocks = (rows + kBlockRows - 1) / kBlockRows;
    const py::ssize_t n =
        std::min({hardware, kMostThreads, blocks, rows * cols * weight / kCellsPerThread});
    return static_cast<unsigned>(std::max<py::ssize_t>(n, 1));
}

void run_copies(unsigned n, const std::function<void()> &task) {
    std::exception_ptr error;
    std::mutex error_lock;
    interrupt::Crew crew;
    // The first error is the one that stopped the crew; the other copies end
    // with Crew::Stopped, which is dropped.
    auto guarded = [&error, &error_lock, &crew](std::function<void()> own, bool worker) {
        const interrupt::Crew::Member member(crew, worker);
        try {
            own();
        } catch (...) {
            {
                std::lock_guard<std::mutex> hold(error_lock);
                if (!error) error = std::current_exception();
            }
            crew.stop();  // after the error is kept: no Stopped can come first
        }
    };
    std::vector<std::thread> threads;
    for (unsigned i = 1; i < n; ++i) {
        // Blocks of rows go to whichever copies run: if the system refuses
        // another thread, fewer do the same work.
        try {
            threads.emplace_back(guarded, task, true);
        } catch (const std::system_error &) {
            break;
        }
    }
    guarded(task, false);
    for (auto &t : threads) t.join();
    if (error) std::rethrow_exception(error);
}

std::size_t RowOrder::sort(const double *x, std::size_t n, bool ascending) {
    keys_.resize(n);
    keys_tmp_.resize(n);
    idx_.resize(n);
    idx_tmp_.resize(n);
    std::size_t m = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (std::isnan(x[i])) continue;
        const std::uint64_t key = order_key(x[i]);
        // Descending is ascending on the complemented key; stability still
        // keeps tied values in column order.
        keys_[m] = ascending ? key : ~key;
        idx_[m] = static_cast<std::uint32_t>(i);
        ++m;
    }

    constexpr int kDigits = 8;
    std::array<std::array<std::uint32_t, 256>, kDigits> count{};
    for (std::size_t i = 0; i < m; ++i)
        for (int d = 0; d < kDigits; ++d) ++count[d][(keys_[i] >> (8 * d)) & 0xff];

    for (int d = 0; d < kDigits; ++d) {
        auto &c = count[d];
        // A digit shared by every key leaves the order as it is.
        if (m == 0 || c[(keys_[0] >> (8 * d)) & 0xff] == m) continue;
        std::uint32_t offset = 0;
        for (auto &slot : c) {
            const std::uint32_t k = slot;
            slot = offset;
            offset += k;
        }
        for (std::size_t i = 0; i < m; ++i) {
            const std::uint32_t to = c[(keys_[i] >> (8 * d)) & 0xff]++;
            keys_tmp_[to] = keys_[i];
            idx_tmp_[to] = idx_[i];
        }
        keys_.swap(keys_tmp_);
        idx_.swap(idx_tmp_);
    }
    return m;
}

}  // namespace ostrel::xs
