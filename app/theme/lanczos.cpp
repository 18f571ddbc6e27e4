/*
 * Resizes an image with a separable Lanczos filter: a horizontal pass into floating-point rows,
 * then a vertical pass over those rows. make_taps() prepares the weights for each axis once, so
 * both passes only multiply and add. The filtering works on premultiplied colours, and the result
 * is turned back to plain ARGB32 at the end.
 */
#include "app/theme/lanczos.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace vostrel::app {

namespace {

constexpr double kLobes = 3.0;

double lanczos(double x) {
    x = std::abs(x);
    // The formula below divides by x squared, so the centre is answered with its limit, 1.
    if (x < 1e-9) {
        return 1.0;
    }
    if (x >= kLobes) {
        return 0.0;
    }
    const double px = std::numbers::pi * x;
    return kLobes * std::sin(px) * std::sin(px / kLobes) / (px * px);
}

struct Tap {
    int first = 0;
    std::vector<double> weights;
};

// For each output sample, the source range and normalised weights along one axis.
std::vector<Tap> make_taps(int in, int out) {
    std::vector<Tap> taps(out);
    const double scale = static_cast<double>(in) / out;
    const double support_scale = std::max(1.0, scale);  // widen the filter when shrinking
    const double support = kLobes * support_scale;
    for (int i = 0; i < out; ++i) {
        const double center = (i + 0.5) * scale;
        // Both ends are cut to the source. Shrinking 160 to 80 gives scale 2 and support 6; for i
        // = 0 the centre is 1.0, so first is raised from -5 to 0 and last is 7.
        const int first = std::max(0, static_cast<int>(std::floor(center - support)));
        const int last = std::min(in - 1, static_cast<int>(std::ceil(center + support)));
        Tap& tap = taps[i];
        tap.first = first;
        double sum = 0.0;
        for (int j = first; j <= last; ++j) {
            const double w = lanczos((j + 0.5 - center) / support_scale);
            tap.weights.push_back(w);
            sum += w;
        }
        // Weights cut off at an edge no longer add up to the same total; dividing by the sum keeps
        // flat areas at their brightness.
        if (sum != 0.0) {
            for (double& w : tap.weights) {
                w /= sum;
            }
        }
    }
    return taps;
}

}  // namespace

QImage lanczos_resize(const QImage& source, int width, int height) {
    if (source.isNull() || width < 1 || height < 1) {
        return {};
    }
    // Weighting premultiplied colours keeps the colour of transparent pixels from bleeding into
    // their neighbours.
    const QImage src = source.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const int sw = src.width();
    const int sh = src.height();
    const std::vector<Tap> xtaps = make_taps(sw, width);
    const std::vector<Tap> ytaps = make_taps(sh, height);

    // Horizontal pass into floats: sh rows of width pixels, 4 channels.
    std::vector<double> mid(static_cast<size_t>(sh) * width * 4, 0.0);
    for (int y = 0; y < sh; ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(src.constScanLine(y));
        for (int x = 0; x < width; ++x) {
            const Tap& tap = xtaps[x];
            double acc[4] = {0, 0, 0, 0};
            for (size_t k = 0; k < tap.weights.size(); ++k) {
                const QRgb p = row[tap.first + static_cast<int>(k)];
                const double w = tap.weights[k];
                acc[0] += w * qRed(p);
                acc[1] += w * qGreen(p);
                acc[2] += w * qBlue(p);
                acc[3] += w * qAlpha(p);
            }
            std::copy(acc, acc + 4, &mid[(static_cast<size_t>(y) * width + x) * 4]);
        }
    }

    QImage out(width, height, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < height; ++y) {
        const Tap& tap = ytaps[y];
        auto* row = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < width; ++x) {
            double acc[4] = {0, 0, 0, 0};
            for (size_t k = 0; k < tap.weights.size(); ++k) {
                const double* p = &mid[(static_cast<size_t>(tap.first + k) * width + x) * 4];
                const double w = tap.weights[k];
                for (int c = 0; c < 4; ++c) {
                    acc[c] += w * p[c];
                }
            }
            const int a = std::clamp(static_cast<int>(std::lround(acc[3])), 0, 255);
            // The filter's negative lobes can overshoot, and a premultiplied channel may not
            // exceed its alpha: with a = 100, a red of 104.2 becomes 100.
            auto channel = [a](double v) {
                return std::clamp(static_cast<int>(std::lround(v)), 0, a);
            };
            row[x] = qRgba(channel(acc[0]), channel(acc[1]), channel(acc[2]), a);
        }
    }
    return out.convertToFormat(QImage::Format_ARGB32);
}

}  // namespace vostrel::app
