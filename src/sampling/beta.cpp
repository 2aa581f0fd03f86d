#include "sampling/beta.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "core/errors.hpp"

namespace vantrel {

namespace {

constexpr double LOG_4 = 1.3862943611198906;      // ln 4
constexpr double ONE_PLUS_LOG_5 = 2.6094379124341003;  // 1 + ln 5

// Uniform in (0, 1): the logit below needs u != 0.
double open_unit(RandomSource& source) {
    double u;
    do {
        u = unit_f64(source);
    } while (u == 0.0);
    return u;
}

// W = scale * exp(v), saturated at DBL_MAX so that the ratios formed from it stay in [0, 1].
double scaled_exp(double scale, double v) {
    const double w = scale * std::exp(v);
    return std::isinf(w) ? DBL_MAX : w;
}

// Algorithm BB; shapes a = min(alpha, beta) > 1, b = max(alpha, beta).
double beta_bb(RandomSource& source, double alpha, double a, double b) {
    const double sum = a + b;
    const double spread = std::sqrt((sum - 2.0) / (2.0 * a * b - sum));
    const double gamma = a + 1.0 / spread;
    double w;
    for (;;) {
        const double u1 = open_unit(source);
        const double u2 = unit_f64(source);
        const double v = spread * std::log(u1 / (1.0 - u1));
        w = scaled_exp(a, v);
        const double z = u1 * u1 * u2;
        const double r = gamma * v - LOG_4;
        const double s = a + r - w;
        if (s + ONE_PLUS_LOG_5 >= 5.0 * z) break;
        const double t = std::log(z);
        if (s > t) break;
        if (r + sum * std::log(sum / (b + w)) >= t) break;
    }
    // W / (b + W) is Beta(a, b); its complement is Beta(b, a).
    return alpha == a ? w / (b + w) : b / (b + w);
}

// Algorithm BC; shapes a = max(alpha, beta), b = min(alpha, beta) <= 1.
double beta_bc(RandomSource& source, double alpha, double a, double b) {
    const double sum = a + b;
    const double spread = 1.0 / b;
    const double delta = 1.0 + a - b;
    const double k1 = delta * (0.0138889 + 0.0416667 * b) / (a * spread - 0.777778);
    const double k2 = 0.25 + (0.5 + 0.25 / delta) * b;
    double w;
    for (;;) {
        const double u1 = open_unit(source);
        const double u2 = unit_f64(source);
        double z;
        if (u1 < 0.5) {
            const double y = u1 * u2;
            z = u1 * y;
            if (0.25 * u2 + z - y >= k1) continue;
        } else {
            z = u1 * u1 * u2;
            if (z <= 0.25) {
                w = scaled_exp(a, spread * std::log(u1 / (1.0 - u1)));
                break;
            }
            if (z >= k2) continue;
        }
        const double v = spread * std::log(u1 / (1.0 - u1));
        w = scaled_exp(a, v);
        if (sum * (std::log(sum / (b + w)) + v) - LOG_4 >= std::log(z)) break;
    }
    // W / (b + W) is Beta(a, b) with a the larger shape; its complement is Beta(b, a).
    return alpha == a ? w / (b + w) : b / (b + w);
}

}  // namespace

double sample_beta(RandomSource& source, double alpha, double beta) {
    if (!(alpha > 0.0) || !(beta > 0.0) || !std::isfinite(alpha) || !std::isfinite(beta))
        raise_fault("positive beta parameters");
    const double lo = std::min(alpha, beta);
    const double hi = std::max(alpha, beta);
    if (lo > 1.0) return beta_bb(source, alpha, lo, hi);
    return beta_bc(source, alpha, hi, lo);
}

}  // namespace vantrel
