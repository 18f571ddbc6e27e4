/*
 * Runs the tile database on one thread of its own, where stored and newly fetched tiles are also
 * decoded. look_up and arrived put work in two queues under mutex_ and wake the thread; run takes
 * one piece at a time, does it without the lock and hands the result to post_. Each piece taken is
 * answered, with a null image if there is no usable tile.
 */
#include "app/atlas/tile_store_thread.h"

#include <QBuffer>
#include <QImageReader>
#include <QSize>
#include <optional>
#include <string_view>
#include <utility>

#include "engine/atlas/tile_cache.h"

namespace vostrel::app {

QImage decode_tile(const QByteArray& bytes) {
    QByteArray data = bytes;
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    const QSize dimensions = reader.size();
    if (dimensions != QSize(256, 256) && dimensions != QSize(512, 512)) {
        return {};
    }
    QImage image;
    if (!reader.read(&image) || image.size() != dimensions) {
        return {};
    }
    image.convertTo(QImage::Format_ARGB32_Premultiplied);
    return image;
}

TileStoreThread::TileStoreThread(const std::filesystem::path& file, PostToWindow post,
                                 std::function<void(Found)> on_found,
                                 std::function<void(Decoded)> on_decoded)
    : post_(std::move(post)),
      on_found_(std::move(on_found)),
      on_decoded_(std::move(on_decoded)),
      thread_([this, file] { run(file); }) {}

TileStoreThread::~TileStoreThread() {
    {
        // With both queues emptied, the join waits at most for the job in hand.
        std::lock_guard lock(mutex_);
        stopping_ = true;
        lookups_.clear();
        arrivals_.clear();
    }
    wake_.notify_one();
    thread_.join();
}

void TileStoreThread::look_up(Job job) {
    {
        std::lock_guard lock(mutex_);
        lookups_.push_back(std::move(job));
    }
    wake_.notify_one();
}

std::vector<quint64> TileStoreThread::retain_lookups(const QSet<quint64>& keys) {
    std::vector<quint64> dropped;
    std::lock_guard lock(mutex_);
    // Looks only at waiting lookups: a job already taken is still answered, and its key is not in
    // the result. Arrivals are left alone, so fetched tiles are stored even when out of view.
    std::erase_if(lookups_, [&](const Job& job) {
        if (keys.contains(job.key)) {
            return false;
        }
        dropped.push_back(job.key);
        return true;
    });
    return dropped;
}

void TileStoreThread::arrived(Job job, QByteArray bytes, std::int64_t fetched) {
    {
        std::lock_guard lock(mutex_);
        arrivals_.push_back({std::move(job), std::move(bytes), fetched});
    }
    wake_.notify_one();
}

// The database lives and dies on this thread. Arrivals go first: their tiles are wanted now,
// and the server's pace bounds them; lookups wait behind them.
void TileStoreThread::run(const std::filesystem::path& file) {
    engine::atlas::TileCache cache(file);
    std::unique_lock lock(mutex_);
    while (true) {
        // The condition is checked before sleeping, so work queued while the lock was released
        // below is not missed.
        wake_.wait(lock, [this] { return stopping_ || !arrivals_.empty() || !lookups_.empty(); });
        if (stopping_) {
            return;
        }
        if (!arrivals_.empty()) {
            Arrival arrival = std::move(arrivals_.front());
            arrivals_.pop_front();
            // Decoding and database work run unlocked, so callers adding jobs do not wait for
            // them.
            lock.unlock();
            Decoded answer{arrival.job.key, decode_tile(arrival.bytes)};
            if (!answer.image.isNull()) {
                cache.store(arrival.job.source, arrival.job.tile,
                            std::string_view(arrival.bytes.constData(), arrival.bytes.size()),
                            arrival.fetched);
            }
            // The handler is copied into the posted call, which therefore needs nothing from this
            // object when it runs.
            post_([handle = on_decoded_, answer = std::move(answer)] { handle(answer); });
        } else {
            Job job = std::move(lookups_.front());
            lookups_.pop_front();
            lock.unlock();
            Found answer{job.key, {}, 0};
            if (const auto stored = cache.find(job.source, job.tile)) {
                answer.image = decode_tile(QByteArray::fromStdString(stored->data));
                answer.fetched = stored->fetched;
            }
            post_([handle = on_found_, answer = std::move(answer)] { handle(answer); });
        }
        // The wait at the top of the loop needs the lock held again.
        lock.lock();
    }
}

}  // namespace vostrel::app
