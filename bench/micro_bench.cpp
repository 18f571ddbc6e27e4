// Micro-benchmarks of the copy job's hot paths, to catch regressions: the digests and the
// destination index.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/copy_job.h"

namespace fs = std::filesystem;

namespace {

// An empty first byte means that the folder has not been made yet.
char g_scratch[4096];  // plain storage: still valid in the exit handler

// Uses the error_code form, since an exception leaving an exit handler would end the program.
void remove_scratch() {
    std::error_code ec;
    fs::remove_all(g_scratch, ec);
}

// A scratch folder for the whole run, removed at exit.
fs::path scratch() {
    if (!g_scratch[0]) {
        // mkdtemp writes the final name over the X characters, so it needs a text it may change.
        // The size check leaves room for the closing zero that memcpy copies too.
        std::string tmpl = (fs::temp_directory_path() / "vostrel-micro-XXXXXX").string();
        if (tmpl.size() >= sizeof g_scratch || !::mkdtemp(tmpl.data())) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        std::memcpy(g_scratch, tmpl.c_str(), tmpl.size() + 1);
        std::atexit(remove_scratch);
    }
    return g_scratch;
}

// Made once for each size and found again by name, so benchmarks asking for the same size share
// the file.
fs::path data_file(std::size_t size) {
    fs::path p = scratch() / ("data-" + std::to_string(size));
    if (!fs::exists(p)) {
        // The extra word covers sizes that are not a multiple of 8: 10 bytes need 2 words, where
        // 10 / 8 alone gives 1.
        std::vector<std::uint64_t> buf(size / 8 + 1);
        std::uint64_t x = 88172645463325252ULL;
        for (auto& w : buf) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            w = x;
        }
        int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ::write(fd, buf.data(), size) != static_cast<ssize_t>(size)) {
            std::perror("write");
            std::exit(1);
        }
        ::close(fd);
    }
    return p;
}

// Holds 100 files in each folder, so a count is rounded down to whole hundreds. 20000 files make
// 200 folders, 10 under each of 20 year folders.
fs::path tree(long files) {
    fs::path root = scratch() / ("tree-" + std::to_string(files));
    if (!fs::exists(root)) {
        const long folders = files / 100;
        for (long f = 0; f < folders; ++f) {
            fs::path sub = root / std::to_string(2000 + f % 20) / std::to_string(f);
            fs::create_directories(sub);
            for (long i = 0; i < 100; ++i) {
                fs::path file = sub / ("IMG_" + std::to_string(i) + ".JPG");
                int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                ::close(fd);
            }
        }
    }
    return root;
}

// The data file is made before the timed loop, so its writing does not count.
void BM_FullHash(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const fs::path p = data_file(size);
    for (auto _ : state) {
        benchmark::DoNotOptimize(vostrel::engine::get_full_hash(p));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
// Runs once with 1 MiB and once with 64 MiB.
BENCHMARK(BM_FullHash)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

void BM_HeaderHash(benchmark::State& state) {
    const fs::path p = data_file(8 << 20);
    for (auto _ : state) {
        benchmark::DoNotOptimize(vostrel::engine::get_header_hash(p));
    }
    // The rate counts 131072 bytes for each pass, not the 8 MiB of the file.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 131072));
}
BENCHMARK(BM_HeaderHash)->Unit(benchmark::kMicrosecond);

void BM_Index(benchmark::State& state) {
    const long files = state.range(0);
    const fs::path root = tree(files);
    // Without this untimed walk, the first timed pass could pay for reading the folders from disk.
    vostrel::engine::index_existing_files(root);  // warm the caches
    for (auto _ : state) {
        auto index = vostrel::engine::index_existing_files(root);
        benchmark::DoNotOptimize(index.size());
    }
    // Counts files, not passes, so the result reads as files per second.
    state.SetItemsProcessed(state.iterations() * files);
}
BENCHMARK(BM_Index)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
