// The map view's tiles: the memory and database caches and the queue of tile requests.
#include "app/atlas/map_view.h"

#include <QBuffer>
#include <QDateTime>
#include <QImageReader>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>
#include <algorithm>
#include <cmath>

#include "engine/atlas/tile_cache.h"
#include "platform/log.h"

namespace vostrel::app {

namespace {

// The limit is compared with the bytes received so far while a download runs; it comes to 4194304
// bytes, and an answer of exactly that size still passes.
constexpr qint64 kMaxTileBytes = 4 * 1024 * 1024;  // a larger answer is no tile

std::int64_t now_ms() {
    return QDateTime::currentMSecsSinceEpoch();
}

// A tile image, its size read before anything is decoded: only the two sizes tile servers
// send (a larger image would take its full decoding on every paint).
QImage decode_tile(const char* data, qsizetype size) {
    // fromRawData wraps the caller's bytes without a copy, so they must stay alive and unchanged
    // until this function returns. The decoded image has pixels of its own and does not depend on
    // them.
    QByteArray bytes = QByteArray::fromRawData(data, size);
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    const QSize dimensions = reader.size();
    // A header that cannot be read gives an invalid size, which equals neither of the two and so
    // ends here as well. The null image is the sign of failure that callers test for.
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

}  // namespace

// Packs four numbers into one: y from bit 0, x from bit 22, z from bit 44 and the source's index
// from bit 49. Source 1, z 3, x 5, y 2 gives 615726532526082. Two tiles get different keys only
// while x and y stay below 2^22 and z below 32.
quint64 MapView::key_of(tiles::TileId tile) const {
    return (static_cast<quint64>(source_) << 49) | (static_cast<quint64>(tile.z) << 44) |
           (static_cast<quint64>(tile.x) << 22) | static_cast<quint64>(tile.y);
}

std::vector<tiles::TileId> MapView::visible_tiles() const {
    std::vector<tiles::TileId> out;
    const QPointF o = origin();
    const int n = tiles::tiles_per_side(zoom_);
    const int size = tiles::kTileSize;
    const int x0 = std::max(0, static_cast<int>(std::floor(o.x() / size)));
    const int y0 = std::max(0, static_cast<int>(std::floor(o.y() / size)));
    // The last visible pixel is at origin + width - 1. With tiles of 256 and a view 256 wide at
    // origin 0, 255 / 256 gives column 0, where 256 / 256 would add column 1, which is not in
    // view.
    const int x1 = std::min(n - 1, static_cast<int>(std::floor((o.x() + width() - 1) / size)));
    const int y1 = std::min(n - 1, static_cast<int>(std::floor((o.y() + height() - 1) / size)));
    for (int y = y0; y <= y1; ++y) {
        for (int x = x0; x <= x1; ++x) {
            out.push_back({zoom_, x, y});
        }
    }
    // Nearest the centre first.
    const double cx = centre_.x * n - 0.5;
    // Half a tile is taken off so that a tile's index can stand for its middle. With 8 tiles per
    // side and a centre of 0.5 this gives 3.5, and rows 3 and 4 are equally near.
    const double cy = centre_.y * n - 0.5;
    std::sort(out.begin(), out.end(), [&](const tiles::TileId& a, const tiles::TileId& b) {
        return std::hypot(a.x - cx, a.y - cy) < std::hypot(b.x - cx, b.y - cy);
    });
    return out;
}

// Tries memory first, then the database, and leaves marks for update_tiles: not_stored_ for a tile
// the database cannot supply, stale_ for an old one. The image belongs to memory_, so a later
// insert may delete it; use the pointer at once.
const QImage* MapView::tile_image(tiles::TileId tile) {
    const quint64 key = key_of(tile);
    if (const QImage* image = memory_.object(key)) {
        return image;
    }
    // A tile known to be missing costs no further database query; the mark goes when on_reply has
    // stored the tile.
    if (not_stored_.contains(key) || source_ < 0) {
        return nullptr;
    }
    const std::string source = sources_.at(source_).toStdString();
    const std::optional<engine::atlas::TileCache::Tile> stored = cache_->find(source, tile);
    if (!stored) {
        not_stored_.insert(key);
        return nullptr;
    }
    QImage image = decode_tile(stored->data.data(), static_cast<qsizetype>(stored->data.size()));
    if (image.isNull()) {
        // Stored bytes that do not decode count as missing, so update_tiles can ask the server for
        // the tile again.
        not_stored_.insert(key);
        return nullptr;
    }
    const auto age = std::chrono::seconds(QDateTime::currentSecsSinceEpoch() - stored->fetched);
    // An old tile is still put in memory and returned; the mark only makes update_tiles request a
    // new copy alongside.
    if (age > kRefreshAfter) {
        stale_.insert(key);
    }
    // The cost is in KiB: at 4 bytes a pixel a 256 x 256 image costs 256 and a 512 x 512 one 1024.
    const int cost = std::max<int>(1, static_cast<int>(image.sizeInBytes() / 1024));
    memory_.insert(key, new QImage(std::move(image)), cost);
    // Looked up again rather than kept by pointer, because the cache deletes an image at once when
    // its cost exceeds the whole limit; the result is then null.
    return memory_.object(key);
}

// Builds the queue anew from the visible tiles, in their order from the centre outwards, then
// cancels requests out of view before starting new ones, so that the freed places can be used.
void MapView::update_tiles() {
    if (!isVisible() || source_ < 0 || width() <= 0 || height() <= 0) {
        return;
    }
    const std::vector<tiles::TileId> visible = visible_tiles();
    QSet<quint64> visible_keys;
    queue_.clear();
    const std::int64_t now = now_ms();
    const std::int64_t retry_ms = std::chrono::milliseconds(kRetryAfter).count();
    for (const tiles::TileId& tile : visible) {
        const quint64 key = key_of(tile);
        visible_keys.insert(key);
        // The call also loads the tile from the database and may mark it stale, so it has to come
        // before stale_ is read below.
        const bool have = tile_image(tile) != nullptr;
        if (!fetching_ || (have && !stale_.contains(key)) || in_flight_.contains(key)) {
            continue;
        }
        const auto failed = failed_.constFind(key);
        // A tile that failed a short while ago is left out of the queue; the running timer makes
        // sure that it gets another chance.
        if (failed != failed_.constEnd() && now - failed.value() < retry_ms) {
            if (!retry_timer_.isActive()) {
                retry_timer_.start();
            }
            continue;
        }
        queue_.push_back(tile);
    }
    // Requests for tiles that left the view are dropped.
    QList<quint64> gone;
    // The keys are collected first because drop_request removes entries from in_flight_, which
    // must not happen while iterating over it.
    for (auto it = in_flight_.cbegin(); it != in_flight_.cend(); ++it) {
        if (!visible_keys.contains(it.key())) {
            gone.append(it.key());
        }
    }
    for (quint64 key : gone) {
        drop_request(key);
    }
    start_requests();
}

void MapView::drop_request(quint64 key) {
    QNetworkReply* reply = in_flight_.take(key);
    if (reply != nullptr) {
        // abort emits finished at once, so the view is disconnected first; otherwise on_reply
        // would run for a request dropped on purpose.
        reply->disconnect(this);
        if (!reply->isFinished()) {
            reply->abort();
        }
        reply->deleteLater();
    }
}

void MapView::start_requests() {
    std::size_t next = 0;
    while (in_flight_.size() < kMaxRequests && next < queue_.size()) {
        const tiles::TileId tile = queue_[next++];
        const quint64 key = key_of(tile);
        // One open request per key: a second would overwrite the first reply in in_flight_, which
        // could then no longer be cancelled.
        if (in_flight_.contains(key)) {
            continue;
        }
        const QString address =
            QString::fromStdString(tiles::tile_address(sources_.at(source_).toStdString(), tile));
        QNetworkRequest request{QUrl(address)};
        request.setHeader(QNetworkRequest::UserAgentHeader, user_agent_);
        request.setSslConfiguration(ssl_);
        request.setTransferTimeout(15000);
        // A tile is stored under the address asked for: redirects stay on its host.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                             QNetworkRequest::UserVerifiedRedirectPolicy);
        QNetworkReply* reply = network_->get(request);
        const QUrl asked = request.url();
        connect(reply, &QNetworkReply::redirected, reply, [reply, asked](const QUrl& to) {
            // Qt waits for redirectAllowed under this policy. A missing port counts as 443, so an
            // address with and without ":443" is the same server.
            if (to.scheme() == QLatin1String("https") &&
                to.host().compare(asked.host(), Qt::CaseInsensitive) == 0 &&
                to.port(443) == asked.port(443)) {
                emit reply->redirectAllowed();
            } else {
                reply->abort();
            }
        });
        in_flight_.insert(key, reply);
        // The index is kept with the request, since source_ may have changed by the time the
        // answer is stored.
        const int source = source_;
        connect(reply, &QNetworkReply::finished, this,
                [this, reply, key, tile, source] { on_reply(reply, key, tile, source); });
        connect(reply, &QNetworkReply::downloadProgress, this, [reply](qint64 received, qint64) {
            if (received > kMaxTileBytes) {
                reply->abort();
            }
        });
    }
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(next));
}

void MapView::on_reply(QNetworkReply* reply, quint64 key, tiles::TileId tile, int source) {
    reply->deleteLater();
    const auto it = in_flight_.find(key);
    // Only the reply that in_flight_ holds for this key counts; one that was dropped or replaced
    // is just deleted.
    if (it == in_flight_.end() || it.value() != reply) {
        return;
    }
    in_flight_.erase(it);

    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    QString problem;
    // The error is tested before the status, because a connection that failed has no status and
    // would read as 0.
    if (reply->error() != QNetworkReply::NoError) {
        problem = reply->errorString();
    } else if (status != 200) {
        problem = QStringLiteral("HTTP %1").arg(status);
    } else {
        const QByteArray bytes = reply->readAll();
        QImage image = decode_tile(bytes.constData(), bytes.size());
        if (image.isNull()) {
            problem = QStringLiteral("not a tile image");
        } else {
            // The database gets the bytes as received, and only after they decoded.
            cache_->store(sources_.at(source).toStdString(), tile,
                          std::string_view(bytes.constData(), bytes.size()),
                          QDateTime::currentSecsSinceEpoch());
            const int cost = std::max<int>(1, static_cast<int>(image.sizeInBytes() / 1024));
            memory_.insert(key, new QImage(std::move(image)), cost);
            not_stored_.remove(key);
            stale_.remove(key);
            failed_.remove(key);
            // A success ends the run of failures, so the next failure is logged again.
            failure_logged_ = false;
            unanswered_ = false;
            update();
        }
    }
    if (!problem.isEmpty()) {
        failed_.insert(key, now_ms());
        if (!unanswered_) {
            unanswered_ = true;
            update();
        }
        if (!retry_timer_.isActive()) {
            retry_timer_.start();
        }
        if (!failure_logged_) {
            failure_logged_ = true;
            log::warning("Map tiles unavailable: " + log::escape(problem.toStdString()));
        }
    }
    // This answer freed a place, whether it succeeded or not, so the next waiting tile can go out.
    start_requests();
}

}  // namespace vostrel::app
