// Lanes: eight doubles side by side, for the per-window reductions written
// once over a value type V that is double for one value and Lanes for eight
// (the dyadic scan runs on the vector types Pair, Quad and Oct instead).  Each
// lane does exactly the operations of the one-value form in the same order,
// so a value does not depend on which way it was computed.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// Nothing passes a vector wider than the target's across a call: every
// function that takes or gives one is inlined into a caller compiled for it.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace ostrel::window {

using index_t = std::ptrdiff_t;

// Eight windows side by side, as four pairs of the target's native two-double
// vectors: four independent chains of additions keep the adder busy, where a
// single chain would wait out its latency at every value.  (Wider vector
// types are lowered by the compiler into memory round trips on this target.)
typedef double Pair __attribute__((vector_size(16)));
typedef std::int64_t PairMask __attribute__((vector_size(16)));
// Every lane operation must be inlined: a call would pass its 64-byte
// operands through memory.
#define OSTREL_LANE inline __attribute__((always_inline))

constexpr int kLanes = 8;
struct Lanes {
    Pair p0, p1, p2, p3;
};
struct LaneMask {
    PairMask m0, m1, m2, m3;
};

#define OSTREL_LANES_ARITHMETIC(op)                                                  \
    OSTREL_LANE Lanes operator op(Lanes a, Lanes b) {                                \
        return Lanes{a.p0 op b.p0, a.p1 op b.p1, a.p2 op b.p2, a.p3 op b.p3};        \
    }                                                                                \
    OSTREL_LANE Lanes &operator op##=(Lanes &a, Lanes b) { return a = a op b; }
OSTREL_LANES_ARITHMETIC(+)
OSTREL_LANES_ARITHMETIC(-)
OSTREL_LANES_ARITHMETIC(*)
OSTREL_LANES_ARITHMETIC(/)
#undef OSTREL_LANES_ARITHMETIC

#define OSTREL_LANES_COMPARISON(op)                                                  \
    OSTREL_LANE LaneMask operator op(Lanes a, Lanes b) {                                  \
        return LaneMask{a.p0 op b.p0, a.p1 op b.p1, a.p2 op b.p2, a.p3 op b.p3};     \
    }
OSTREL_LANES_COMPARISON(==)
OSTREL_LANES_COMPARISON(!=)
OSTREL_LANES_COMPARISON(<=)
#undef OSTREL_LANES_COMPARISON

// The bits of a value, as an integer.
OSTREL_LANE std::uint64_t bits(double v) {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}
// Per lane: a where the condition holds, else b.
OSTREL_LANE double select(bool c, double a, double b) { return c ? a : b; }
OSTREL_LANE Lanes select(LaneMask c, Lanes a, Lanes b) {
    return Lanes{c.m0 ? a.p0 : b.p0, c.m1 ? a.p1 : b.p1, c.m2 ? a.p2 : b.p2, c.m3 ? a.p3 : b.p3};
}


// The values from x, one to a lane: x[0] for one value, x[0 .. 7] for the
// eight of Lanes, as many as a vector type holds.
template <typename V>
OSTREL_LANE V load(const double *x) {
    V v;
    std::memcpy(&v, x, sizeof v);
    return v;
}
// Pair by pair, straight into registers (one 64-byte copy would go through the stack).
template <>
OSTREL_LANE Lanes load<Lanes>(const double *x) {
    return Lanes{load<Pair>(x), load<Pair>(x + 2), load<Pair>(x + 4), load<Pair>(x + 6)};
}

OSTREL_LANE void store(double *out, Lanes v) {
    std::memcpy(out, &v.p0, sizeof(Pair));
    std::memcpy(out + 2, &v.p1, sizeof(Pair));
    std::memcpy(out + 4, &v.p2, sizeof(Pair));
    std::memcpy(out + 6, &v.p3, sizeof(Pair));
}

template <typename V>
V splat(double v);
template <>
OSTREL_LANE double splat<double>(double v) { return v; }
template <>
OSTREL_LANE Lanes splat<Lanes>(double v) {
    const Pair p{v, v};
    return Lanes{p, p, p, p};
}

OSTREL_LANE double magnitude(double v) { return std::fabs(v); }
OSTREL_LANE Lanes magnitude(Lanes v) {  // clears the sign bits, as fabs does
    const PairMask unsigned_part{INT64_MAX, INT64_MAX};
    return Lanes{(Pair)((PairMask)v.p0 & unsigned_part), (Pair)((PairMask)v.p1 & unsigned_part),
                 (Pair)((PairMask)v.p2 & unsigned_part), (Pair)((PairMask)v.p3 & unsigned_part)};
}

OSTREL_LANE double root(double v) { return std::sqrt(v); }
#if defined(__SSE2__)
// sqrtpd: correctly rounded like std::sqrt, two lanes per instruction.
OSTREL_LANE Pair root(Pair v) { return __builtin_ia32_sqrtpd(v); }
#else
OSTREL_LANE Pair root(Pair v) { return Pair{std::sqrt(v[0]), std::sqrt(v[1])}; }
#endif
OSTREL_LANE Lanes root(Lanes v) { return Lanes{root(v.p0), root(v.p1), root(v.p2), root(v.p3)}; }

// v within [-1, 1], lane by lane (double or any of the vector types); NaN
// stays NaN.
template <typename V>
OSTREL_LANE V clamp_unit(V v) {
    const V one = V{} + 1.0;
    v = v > one ? one : v;
    return v < -one ? -one : v;
}

// out[0] = v for one value; out[0], out[stride] for a pair.
template <typename Out>
OSTREL_LANE void scatter(Out *out, index_t, double v) { *out = static_cast<Out>(v); }
template <typename Out>
OSTREL_LANE void scatter(Out *out, index_t stride, Pair v) {
    out[0] = static_cast<Out>(v[0]);
    out[stride] = static_cast<Out>(v[1]);
}

// ---------------------------------------------------------------- four lanes

// Four doubles: the 256-bit vectors of AVX.  Code that runs on them is only
// ever inlined into a function compiled for AVX2 (OSTREL_AVX2), and that
// function only runs where the processor has it (have_avx2()).  Written in
// plain vector arithmetic, so the same source serves two and four lanes; the
// results are the same bits either way (no fused multiply-add).
#if defined(__x86_64__) && defined(__GNUC__)
#define OSTREL_QUADS 1
#define OSTREL_AVX2 __attribute__((target("avx2")))
typedef double Quad __attribute__((vector_size(32)));
// Nothing passes a Quad across a call compiled without AVX: every function
// that takes or gives one is inlined into an OSTREL_AVX2 caller.

// OSTREL_NO_AVX2 set in the environment takes the two-lane path anyway: the
// tests compare every path on one machine.
inline bool have_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2") && !std::getenv("OSTREL_NO_AVX2");
    return yes;
}

template <typename Out>
OSTREL_LANE void scatter(Out *out, index_t stride, const Quad &v) {
    for (int l = 0; l < 4; ++l) out[l * stride] = static_cast<Out>(v[l]);
}
OSTREL_LANE Quad root(const Quad &v) {
    const Pair low = root(Pair{v[0], v[1]}), high = root(Pair{v[2], v[3]});
    return Quad{low[0], low[1], high[0], high[1]};
}

// Eight doubles: the 512-bit vectors of AVX-512, under the same rules as the
// four above (OSTREL_AVX512 callers only, where have_avx512() says so).
// OSTREL_NO_AVX2 turns them off too: a machine without AVX2 has no AVX-512.
#define OSTREL_AVX512 __attribute__((target("avx512f")))
typedef double Oct __attribute__((vector_size(64)));

// OSTREL_NO_AVX512 set in the environment takes the four-lane path anyway.
inline bool have_avx512() {
    static const bool yes = have_avx2() && __builtin_cpu_supports("avx512f") && !std::getenv("OSTREL_NO_AVX512");
    return yes;
}

template <typename Out>
OSTREL_LANE void scatter(Out *out, index_t stride, const Oct &v) {
    for (int l = 0; l < 8; ++l) out[l * stride] = static_cast<Out>(v[l]);
}
OSTREL_LANE Oct root(const Oct &v) {
    const Quad low = root(Quad{v[0], v[1], v[2], v[3]}), high = root(Quad{v[4], v[5], v[6], v[7]});
    return Oct{low[0], low[1], low[2], low[3], high[0], high[1], high[2], high[3]};
}
#endif

}  // namespace ostrel::window
