#include "core/window/extremes.hpp"

#include <cstring>

namespace ostrel::window {

namespace {

// The largest magnitude's bits and the smallest non-zero magnitude's bits
// less one, as signed integers: a magnitude's bits order as its value does,
// and less one, a zero's are the largest of all (masked to the magnitude, so
// that they stay positive).  A NaN's bits lie above an infinity's.
struct Extent {
    std::int64_t top = 0, bottom = INT64_MAX;
    void add(double v) {
        const std::int64_t a = static_cast<std::int64_t>(bits(v) & extremes::kMagnitude);
        top = a > top ? a : top;
        const std::int64_t b = (a - 1) & static_cast<std::int64_t>(extremes::kMagnitude);
        bottom = b < bottom ? b : bottom;
    }
};

#ifdef OSTREL_QUADS
// The same, W values side by side in the integer lanes of a vector.
template <typename I>
OSTREL_LANE index_t extent_lanes(const double *x, index_t len, Extent &e) {
    constexpr index_t width = sizeof(I) / sizeof(std::int64_t);
    const I magnitude = I{} + static_cast<std::int64_t>(extremes::kMagnitude);
    I top = I{}, bottom = magnitude;
    index_t k = 0;
    for (; k + width <= len; k += width) {
        I v;
        std::memcpy(&v, x + k, sizeof v);
        const I a = v & magnitude;
        top = a > top ? a : top;
        const I b = (a - 1) & magnitude;
        bottom = b < bottom ? b : bottom;
    }
    for (index_t l = 0; l < width; ++l) {
        e.top = top[l] > e.top ? top[l] : e.top;
        e.bottom = bottom[l] < e.bottom ? bottom[l] : e.bottom;
    }
    return k;
}
typedef std::int64_t Int4 __attribute__((vector_size(32)));
typedef std::int64_t Int8 __attribute__((vector_size(64)));
OSTREL_AVX2 __attribute__((noinline)) index_t extent_quads(const double *x, index_t len, Extent &e) {
    return extent_lanes<Int4>(x, len, e);
}
OSTREL_AVX512 __attribute__((noinline)) index_t extent_octs(const double *x, index_t len, Extent &e) {
    return extent_lanes<Int8>(x, len, e);
}
#endif

}  // namespace

Survey survey(const double *x, index_t len, const Band &band) {
    Extent e;
    index_t k = 0;
#ifdef OSTREL_QUADS
    if (have_avx512()) k = extent_octs(x, len, e);
    else if (have_avx2()) k = extent_quads(x, len, e);
#endif
    for (; k < len; ++k) e.add(x[k]);
    const auto top = static_cast<std::uint64_t>(e.top), bottom = static_cast<std::uint64_t>(e.bottom);
    Survey s;
    s.non_finite = top >= extremes::kInfinity;
    // A value that is not finite lies above the band too: the caller then
    // looks at every value anyway.
    s.outside = top > band.high || bottom < band.low - 1;
    return s;
}

}  // namespace ostrel::window
