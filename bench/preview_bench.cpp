// The report preview's page render: a one-page transfer report, written by the engine,
// rendered at the width of an 800-pixel canvas (a 720-pixel page), as the Reports tab does
// at each selection.
#include <benchmark/benchmark.h>

#include <QDir>
#include <QString>
#include <QTemporaryDir>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/reports/pdf_preview.h"
#include "engine/settings_manager.h"
#include "engine/transfer_report.h"

namespace {

using namespace vostrel;

constexpr int kCanvasWidth = 800;
constexpr int kPageWidth = kCanvasWidth - 2 * 40;

// One report for the whole run.
const QString& report_path() {
    static QTemporaryDir dir;
    static QString path;
    if (path.isEmpty()) {
        engine::SettingsManager settings(QDir(dir.path()).filePath("settings.json").toStdString(),
                                         "Linux", dir.path().toStdString());
        settings.set("report_directory", QDir(dir.path()).filePath("reports").toStdString());
        engine::ReportInput input;
        input.label = "SD_CARD01";
        input.destination_base = "/photos/Camera1";
        input.duration = 125.7;
        input.stats.files_copied = 12;
        input.stats.bytes_copied = 48u << 20;
        input.verification_text = "12/12 Files Verified (SHA256)";
        engine::write_transfer_report(settings, input, {"2024-03-07", "2024-03-07 14:05:09"});
        path = QDir(dir.path()).filePath("reports/2024-03-07_transfer_report_SD_CARD01.pdf");
        if (!QFile::exists(path)) {
            std::fprintf(stderr, "no report written\n");
            std::exit(1);
        }
    }
    return path;
}

// Open, measure, render and close: one preview of the report.
void BM_preview_report_800px(benchmark::State& state) {
    const auto renderer = app::make_pdf_renderer();
    const QString& path = report_path();
    for (auto _ : state) {
        auto doc = renderer->open(path);
        const double scale = kPageWidth / doc->page_size(0).width();
        QImage image = doc->render(0, scale);
        benchmark::DoNotOptimize(image.constBits());
    }
}
BENCHMARK(BM_preview_report_800px)->Unit(benchmark::kMillisecond);

// The page render alone, on an open document.
void BM_render_page_800px(benchmark::State& state) {
    const auto renderer = app::make_pdf_renderer();
    auto doc = renderer->open(report_path());
    const double scale = kPageWidth / doc->page_size(0).width();
    for (auto _ : state) {
        QImage image = doc->render(0, scale);
        benchmark::DoNotOptimize(image.constBits());
    }
}
BENCHMARK(BM_render_page_800px)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
