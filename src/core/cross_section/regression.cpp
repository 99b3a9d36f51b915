// Per-date least-squares residuals of y on a few regressors.
//
// The residual is what is left of y after its projection onto the space the
// regressors span, so it is found from an orthogonal basis of that space, not
// from the normal equations: x'x squares the condition number, and for a
// regressor with a large level against its spread (market values near 1e10
// beside the constant column) the pseudo-inverse of x'x treats the design as
// singular and drops the intercept.  A tall design is reduced by Householder
// QR first; the basis then comes from one-sided Jacobi rotations of the
// columns of R (of the design itself when it is not tall); directions whose
// singular value is at most eps * max(m, k) times the largest
// (np.linalg.lstsq's default cut) are dependent and left out, which is the
// minimum-norm fit of a collinear design.
//
// That cut compares the columns with each other, so the columns it sees are
// first equilibrated: each is brought to a largest magnitude in [0.5, 1) by
// a power of two.  That changes neither the space the columns span nor the
// residuals; without it a regressor scaled by 1e12 made the constant look
// dependent, and one scaled by 1e-20 vanished, each fitting another model.
#include <algorithm>
#include <cfloat>
#include <cmath>

#include "core/cross_section/cross_section.hpp"
#include "core/cross_section/row.hpp"
#include "core/stats/stats.hpp"

namespace ostrel::xs {

namespace {

// a.b, a.a and b.b in one pass, in four independent partial sums each.
struct Dots {
    double ab = 0, aa = 0, bb = 0;
};
Dots dots(const double *a, const double *b, std::size_t m) {
    double ab[4] = {}, aa[4] = {}, bb[4] = {};
    std::size_t i = 0;
    for (; i + 4 <= m; i += 4)
        for (int l = 0; l < 4; ++l) {
            ab[l] += a[i + l] * b[i + l];
            aa[l] += a[i + l] * a[i + l];
            bb[l] += b[i + l] * b[i + l];
        }
    for (; i < m; ++i) {
        ab[0] += a[i] * b[i];
        aa[0] += a[i] * a[i];
        bb[0] += b[i] * b[i];
    }
    return {(ab[0] + ab[1]) + (ab[2] + ab[3]), (aa[0] + aa[1]) + (aa[2] + aa[3]),
            (bb[0] + bb[1]) + (bb[2] + bb[3])};
}

// a.b alone, in four independent partial sums.
double dot(const double *a, const double *b, std::size_t m) {
    double ab[4] = {};
    std::size_t i = 0;
    for (; i + 4 <= m; i += 4)
        for (int l = 0; l < 4; ++l) ab[l] += a[i + l] * b[i + l];
    for (; i < m; ++i) ab[0] += a[i] * b[i];
    return (ab[0] + ab[1]) + (ab[2] + ab[3]);
}

// y += s x, four lanes at a time, which the compiler pairs into vector
// instructions.
void axpy(double s, const double *__restrict x, double *__restrict y, std::size_t m) {
    std::size_t i = 0;
    for (; i + 4 <= m; i += 4)
        for (int l = 0; l < 4; ++l) y[i + l] += s * x[i + l];
    for (; i < m; ++i) y[i] += s * x[i];
}

// Removes from r (length m) its fit on the k columns of a (column-major
// m x k, overwritten by an orthogonal basis), sweeping until every pair of
// columns is orthogonal; the dependence cut is eps * cut_scale times the
// largest singular value.
void jacobi_remove_fit(double *a, std::size_t m, std::size_t k, double *r, double cut_scale) {
    const double tol = DBL_EPSILON * static_cast<double>(m);
    for (int sweep = 0; sweep < 64; ++sweep) {
        bool rotated = false;
        for (std::size_t p = 0; p + 1 < k; ++p)
            for (std::size_t q = p + 1; q < k; ++q) {
                double *cp = a + p * m, *cq = a + q * m;
                const Dots d = dots(cp, cq, m);
                if (!(std::fabs(d.ab) > tol * std::sqrt(d.aa) * std::sqrt(d.bb))) continue;
                rotated = true;
                // The rotation that makes columns p and q orthogonal.
                const double zeta = (d.bb - d.aa) / (2.0 * d.ab);
                const double t =
                    std::copysign(1.0, zeta) / (std::fabs(zeta) + std::sqrt(1.0 + zeta * zeta));
                const double c = 1.0 / std::sqrt(1.0 + t * t), s = c * t;
                for (std::size_t i = 0; i < m; ++i) {
                    const double u = cp[i], w = cq[i];
                    cp[i] = c * u - s * w;
                    cq[i] = s * u + c * w;
                }
            }
        if (!rotated) break;
    }
    std::vector<double> norm(k);
    for (std::size_t j = 0; j < k; ++j) norm[j] = std::sqrt(dots(a + j * m, a + j * m, m).aa);
    const double largest = k == 0 ? 0.0 : *std::max_element(norm.begin(), norm.end());
    const double cut = DBL_EPSILON * cut_scale * largest;
    for (std::size_t j = 0; j < k; ++j) {
        if (!(norm[j] > cut)) continue;
        const double *u = a + j * m;
        const double along = dots(u, r, m).ab / (norm[j] * norm[j]);
        for (std::size_t i = 0; i < m; ++i) r[i] -= along * u[i];
    }
}

// Householder reflections: column j of a becomes R's column j above the
// diagonal, and the reflector's vector (its head kept apart) below it.
struct Reflectors {
    std::vector<double> head, beta;

    void factor(double *a, std::size_t m, std::size_t k) {
        head.assign(k, 0.0);
        beta.assign(k, 0.0);
        for (std::size_t j = 0; j < k; ++j) {
            double *x = a + j * m + j;
            const std::size_t len = m - j;
            const double tail = len > 1 ? dot(x + 1, x + 1, len - 1) : 0.0;
            const double norm = std::sqrt(x[0] * x[0] + tail);
            if (norm == 0.0) continue;  // a zero column: no reflection
            const double alpha = -std::copysign(norm, x[0]);
            head[j] = x[0] - alpha;
            beta[j] = 1.0 / (norm * std::fabs(head[j]));  // 2 / v'v
            x[0] = alpha;
            for (std::size_t c = j + 1; c < k; ++c) apply(j, a + j * m, a + c * m + j, len);
        }
    }
    // v_j's reflection of y (length len, from row j on).
    void apply(std::size_t j, const double *column, double *y, std::size_t len) const {
        if (beta[j] == 0.0) return;
        const double *v = column + j;  // v = (head, v[1..len))
        double s = head[j] * y[0] + (len > 1 ? dot(v + 1, y + 1, len - 1) : 0.0);
        s *= beta[j];
        y[0] -= s * head[j];
        axpy(-s, v + 1, y + 1, len - 1);
    }
};

// c[p] read through `scale` for p < m, in place: exact wherever the result
// is a normal double.
void scale_down(double *c, std::size_t m, PowerOfTwo scale) {
    if (scale.identity()) return;
    for (std::size_t p = 0; p < m; ++p) c[p] = scale.down(c[p]);
}

// The mean of c[0 .. m), summed as offsets from the first value in four
// independent partial sums.
double offset_mean(const double *c, std::size_t m) {
    const double ref = c[0];
    double sum[4] = {};
    std::size_t i = 0;
    for (; i + 4 <= m; i += 4)
        for (int l = 0; l < 4; ++l) sum[l] += c[i + l] - ref;
    for (; i < m; ++i) sum[0] += c[i] - ref;
    return ref + ((sum[0] + sum[1]) + (sum[2] + sum[3])) / static_cast<double>(m);
}

}  // namespace

// Four lanes at a time, which the compiler pairs into vector instructions.
void centre(double *c, std::size_t m) {
    const double mean = offset_mean(c, m);
    std::size_t i = 0;
    for (; i + 4 <= m; i += 4)
        for (int l = 0; l < 4; ++l) c[i + l] -= mean;
    for (; i < m; ++i) c[i] -= mean;
}

// Column by column, in vector instructions (a row's test across the columns,
// stopping at the first missing value, branched at every value): x * 0 is 0
// for a finite x and NaN for NaN or +-inf, so a row's sum of them is 0 only
// where every column is finite.
void finite_rows(const double *const *columns, std::size_t k, std::size_t n,
                 std::vector<double> &zeros, std::vector<std::uint32_t> &used) {
    zeros.assign(n, 0.0);
    for (std::size_t j = 0; j < k; ++j) axpy(0.0, columns[j], zeros.data(), n);
    used.resize(n);
    std::size_t m = 0;
    for (std::size_t i = 0; i < n; ++i) {
        used[m] = static_cast<std::uint32_t>(i);
        m += zeros[i] == 0.0;
    }
    used.resize(m);
}

// Four running maxima, each its own variable: one alone would wait on itself
// at every value, and an array of them is kept in memory.
PowerOfTwo fit_values(const double *x, const std::vector<std::uint32_t> &used, double *c) {
    const std::size_t m = used.size();
    const std::uint32_t *at = used.data();
    double top0 = 0.0, top1 = 0.0, top2 = 0.0, top3 = 0.0;
    std::size_t p = 0;
    for (; p + 4 <= m; p += 4) {
        const double v0 = x[at[p]], v1 = x[at[p + 1]], v2 = x[at[p + 2]], v3 = x[at[p + 3]];
        c[p] = v0;
        c[p + 1] = v1;
        c[p + 2] = v2;
        c[p + 3] = v3;
        top0 = std::max(top0, std::fabs(v0));
        top1 = std::max(top1, std::fabs(v1));
        top2 = std::max(top2, std::fabs(v2));
        top3 = std::max(top3, std::fabs(v3));
    }
    for (; p < m; ++p) {
        c[p] = x[at[p]];
        top0 = std::max(top0, std::fabs(c[p]));
    }
    const double largest = std::max(std::max(top0, top1), std::max(top2, top3));
    const PowerOfTwo scale = stats::safe_scale(&largest, 1);
    scale_down(c, m, scale);
    return scale;
}

// A tall design (thousands of instruments, a few regressors) is first
// reduced by Householder QR, x = QR: the fit of Q'r on R's columns is the fit
// of r on x's, turned by Q, so the rotations work on the small triangle R
// instead of the full columns.  Q'r's rows past k lie outside the span and
// are kept as they are.
//
// The rank decision compares the columns with each other, so the columns the
// rotations see are first brought to one scale (equilibrate): the triangle's,
// for a tall design.  The reflections themselves move with a column's power
// of two and nothing else (the reflector of a column scaled by 2^e is scaled
// by 2^e, its 2 / v'v by 2^-2e), so R's column comes out scaled by it, and
// equilibrating the k x k triangle stands for equilibrating the m-long
// column, without a pass over it.  A lone column is compared with nothing.
void remove_fit(double *a, std::size_t m, std::size_t k, double *r) {
    const double cut_scale = static_cast<double>(std::max(m, k));
    const auto equilibrate_columns = [](double *columns, std::size_t rows, std::size_t count) {
        for (double *c = columns; c != columns + rows * count; c += rows)
            scale_down(c, rows, stats::unit_scale(c, rows));
    };
    if (k < 2 || m <= k) {
        if (k >= 2) equilibrate_columns(a, m, k);
        jacobi_remove_fit(a, m, k, r, cut_scale);
        return;
    }
    Reflectors q;
    q.factor(a, m, k);
    for (std::size_t j = 0; j < k; ++j) q.apply(j, a + j * m, r + j, m - j);
    std::vector<double> triangle(k * k, 0.0);
    for (std::size_t c = 0; c < k; ++c)
        for (std::size_t i = 0; i <= c; ++i) triangle[c * k + i] = a[c * m + i];
    equilibrate_columns(triangle.data(), k, k);
    jacobi_remove_fit(triangle.data(), k, k, r, cut_scale);
    for (std::size_t j = k; j-- > 0;) q.apply(j, a + j * m, r + j, m - j);
}

void regression_residual(const Mat<double> &y, const std::vector<Mat<double>> &xs,
                         bool add_const, double *out) {
    std::vector<Mat<double>> ins{y};
    ins.insert(ins.end(), xs.begin(), xs.end());
    const std::size_t nx = xs.size(), k = nx + (add_const ? 1 : 0);
    auto fit = [nx, k, add_const, used = std::vector<std::uint32_t>(),
                zeros = std::vector<double>(), design = std::vector<double>(),
                residual = std::vector<double>()](const double *const *row, double *res,
                                                  std::size_t n) mutable {
        std::fill(res, res + n, NAN);
        finite_rows(row, 1 + nx, n, zeros, used);
        const std::size_t m = used.size();
        if (m == 0) return;
        design.resize(m * k);
        residual.resize(m);
        // Beside the constant each regressor is centred on its mean, which
        // the constant spans: a regressor shifted by 1e8 looked dependent on
        // the constant.  A constant regressor centres to exact zeros (the
        // mean of equal values is their value), which the rank decision
        // leaves out as dependent.
        for (std::size_t j = 0; j < nx; ++j) {
            double *c = &design[j * m];
            fit_values(row[1 + j], used, c);
            if (add_const) centre(c, m);
        }
        if (add_const) std::fill(design.begin() + nx * m, design.end(), 1.0);
        // The residuals are linear in y, and are found on y brought near 1
        // where it is far from it: the projections sum products of y's
        // values, which leave the range of doubles once y nears 1e307 (every
        // residual came out NaN).
        const PowerOfTwo scale = fit_values(row[0], used, residual.data());
        remove_fit(design.data(), m, k, residual.data());
        if (!scale.identity())
            for (double &r : residual) r = scale.up(r);
        for (std::size_t p = 0; p < m; ++p) res[used[p]] = residual[p];
    };
    for_each_row(ins, out, fit);
}

}  // namespace ostrel::xs
