// Helper of the benchmark scripts.
//   vostrel-bench-tool mkfile PATH SIZE SEED       file of SIZE pseudo-random bytes
//   vostrel-bench-tool mktree DIR FOLDERS FILES    FILES tiny files spread over FOLDERS folders
//   vostrel-bench-tool index DIR                   index_existing_files(DIR); prints the count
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

int usage() {
    std::fprintf(stderr,
                 "usage: vostrel-bench-tool mkfile PATH SIZE SEED | mktree DIR FOLDERS FILES | "
                 "index DIR\n");
    return 64;
}

int mkfile(const char* path, std::uint64_t size, std::uint64_t seed) {
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::perror(path);
        return 1;
    }
    std::vector<std::uint64_t> buf(1 << 17);  // 1 MiB
    std::uint64_t x = 0x9E3779B97F4A7C15ULL ^ (seed * 0xBF58476D1CE4E5B9ULL) ^ size;
    std::uint64_t left = size;
    while (left > 0) {
        for (auto& w : buf) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            w = x;
        }
        std::size_t n = static_cast<std::size_t>(
            std::min<std::uint64_t>(left, buf.size() * sizeof(std::uint64_t)));
        const char* p = reinterpret_cast<const char*>(buf.data());
        std::size_t done = 0;
        while (done < n) {
            ssize_t w = ::write(fd, p + done, n - done);
            if (w < 0) {
                std::perror(path);
                ::close(fd);
                return 1;
            }
            done += static_cast<std::size_t>(w);
        }
        left -= n;
    }
    return ::close(fd) == 0 ? 0 : 1;
}

int mktree(const fs::path& dir, long folders, long files) {
    for (long f = 0; f < folders; ++f) {
        char name[32];
        std::snprintf(name, sizeof name, "%04ld", f);
        fs::path sub = dir / std::to_string(2000 + f % 25) / name;
        fs::create_directories(sub);
        long per = files / folders + (f < files % folders ? 1 : 0);
        for (long i = 0; i < per; ++i) {
            char file[48];
            std::snprintf(file, sizeof file, "IMG_%05ld.JPG", i);
            int fd = ::open((sub / file).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0) {
                std::perror(file);
                return 1;
            }
            if (i % 4 == 0) {
                (void)!::write(fd, file, std::strlen(file));
            }
            ::close(fd);
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        return usage();
    }
    const std::string cmd = argv[1];
    if (cmd == "mkfile" && argc == 5) {
        return mkfile(argv[2], std::strtoull(argv[3], nullptr, 10),
                      std::strtoull(argv[4], nullptr, 10));
    }
    if (cmd == "mktree" && argc == 5) {
        return mktree(argv[2], std::atol(argv[3]), std::atol(argv[4]));
    }
    if (cmd == "index" && argc == 3) {
        const auto index = vostrel::engine::index_existing_files(argv[2]);
        std::printf("%zu\n", index.entries());
        return 0;
    }
    return usage();
}
