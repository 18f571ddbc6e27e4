// The tile database on a thread of its own: opened, read and written there only, so that no
// file in the report folder can hold up the window. Tile bytes, stored or fetched, are
// decoded there too, their size read first; the window thread only places finished images.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QSet>
#include <QtGlobal>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/shell/window_relay.h"
#include "engine/atlas/map_tiles.h"

namespace vostrel::app {

// A tile image, its size read before anything is decoded: only the two sizes tile servers
// send (a larger image would take its full decoding on every paint). Null for anything else.
QImage decode_tile(const QByteArray& bytes);

class TileStoreThread {
  public:
    struct Job {
        quint64 key = 0;  // the caller's name for the tile, handed back in the answer
        std::string source;
        engine::atlas::tiles::TileId tile;
    };
    // A lookup's answer: the stored image (null when none, or no tile) and when it was
    // fetched, in seconds since 1970.
    struct Found {
        quint64 key = 0;
        QImage image;
        std::int64_t fetched = 0;
    };
    // Bytes from the server: their image, stored when it is a tile (null when it is not).
    struct Decoded {
        quint64 key = 0;
        QImage image;
    };

    // Answers run through post, on the window thread, in the order they were made.
    TileStoreThread(const std::filesystem::path& file, PostToWindow post,
                    std::function<void(Found)> on_found, std::function<void(Decoded)> on_decoded);
    // Drops the work still waiting and waits for the piece under way (one bounded query).
    ~TileStoreThread();
    TileStoreThread(const TileStoreThread&) = delete;
    TileStoreThread& operator=(const TileStoreThread&) = delete;

    void look_up(Job job);
    // Drops the waiting lookups of tiles not in keys and returns their keys: they get no
    // answer. The lookup under way is answered.
    std::vector<quint64> retain_lookups(const QSet<quint64>& keys);
    // Decodes bytes from the server and stores them under job's tile when they are a tile.
    // These go before the lookups.
    void arrived(Job job, QByteArray bytes, std::int64_t fetched);

  private:
    struct Arrival {
        Job job;
        QByteArray bytes;
        std::int64_t fetched = 0;
    };

    void run(const std::filesystem::path& file);

    PostToWindow post_;
    std::function<void(Found)> on_found_;
    std::function<void(Decoded)> on_decoded_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> lookups_;
    std::deque<Arrival> arrivals_;
    bool stopping_ = false;
    std::thread thread_;  // last: started once everything it uses is made
};

}  // namespace vostrel::app
