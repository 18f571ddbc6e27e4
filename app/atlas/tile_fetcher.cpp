/*
 * Decides for each shown tile whether to look it up in the database, request it from the server or
 * leave it alone, and passes finished images on through tile_ready. show and each lookup's answer
 * run plan; a tile found missing is marked in not_stored_, so the next plan queues a request for
 * it. A reply's bytes go to the database's thread and return as an image in on_decoded. While work
 * on a key is open it sits in looking_up_, in_flight_ or decoding_, and plan starts nothing more
 * for it. A source must be set before show has any effect.
 */
#include "app/atlas/tile_fetcher.h"

#include <QDateTime>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QUrl>
#include <algorithm>
#include <utility>

#include "app/atlas/tile_store_thread.h"
#include "platform/log.h"
#include "platform/platform_utils.h"

namespace vostrel::app {

namespace tiles = engine::atlas::tiles;

namespace {

constexpr qint64 kMaxTileBytes = 4 * 1024 * 1024;  // a larger answer is no tile

std::int64_t now_ms() {
    return QDateTime::currentMSecsSinceEpoch();
}

}  // namespace

TileFetcher::TileFetcher(const QString& database_path, Holds holds, QObject* parent)
    : QObject(parent),
      holds_(std::move(holds)),
      network_(new QNetworkAccessManager(this)),
      ssl_(QSslConfiguration::defaultConfiguration()) {
    ssl_.setPeerVerifyMode(QSslSocket::VerifyPeer);
    // One timer serves all failed tiles. It only announces that time has passed; plan then judges
    // each tile by its own time of failure.
    retry_timer_.setSingleShot(true);
    retry_timer_.setInterval(std::chrono::milliseconds(kRetryAfter));
    connect(&retry_timer_, &QTimer::timeout, this, &TileFetcher::retry_due);
    // Created last, because its thread starts working in the constructor and its answers lead back
    // into the members set up above.
    store_ = std::make_unique<TileStoreThread>(
        platform::path_from_utf8(database_path.toStdString()), relay_.poster(),
        [this](const TileStoreThread::Found& found) {
            on_found(found.key, found.image, found.fetched);
        },
        [this](const TileStoreThread::Decoded& decoded) {
            on_decoded(decoded.key, decoded.image);
        });
}

TileFetcher::~TileFetcher() {
    // The handlers given to the store capture this, so the relay is detached before the thread is
    // joined: the thread may still post the answer of its current job while the join waits.
    relay_.detach();
    store_.reset();
    for (QNetworkReply* reply : std::as_const(in_flight_)) {
        // abort emits finished, which must not reach on_reply in an object being destroyed.
        reply->disconnect(this);
        if (!reply->isFinished()) {
            reply->abort();
        }
    }
}

void TileFetcher::set_source(const QString& address_template) {
    // Templates are only ever appended, so an index keeps its meaning: setting A, B and A again
    // gives 0, 1 and 0, and images the view holds under A's keys fit again.
    source_ = static_cast<int>(sources_.indexOf(address_template));
    if (source_ < 0) {
        sources_.append(address_template);
        source_ = static_cast<int>(sources_.size()) - 1;
    }
    fetching_ = QUrl(address_template).scheme() == QLatin1String("https");
    // Both lists hold tiles without their source, and key_of would count them to the new one.
    // Requests still open are left to the next plan, which finds their keys, built with the old
    // index, no longer shown and drops them.
    shown_.clear();
    queue_.clear();
}

QString TileFetcher::source() const {
    return source_ >= 0 ? sources_.at(source_) : QString();
}

void TileFetcher::add_trusted_certificates(const QList<QSslCertificate>& certificates) {
    // Applies to requests started from now on, as each gets its own copy of ssl_.
    ssl_.addCaCertificates(certificates);
}

quint64 TileFetcher::key_of(tiles::TileId tile) const {
    // The fields must not overlap: z has the 5 bits from 44 to 48, so up to 31, and the source the
    // 15 bits above. Source 0, z 1, x 1, y 0 gives 17592190238720.
    return (static_cast<quint64>(source_) << 49) | (static_cast<quint64>(tile.z) << 44) |
           (static_cast<quint64>(tile.x) << 22) | static_cast<quint64>(tile.y);
}

int TileFetcher::requests_in_flight() const {
    return static_cast<int>(in_flight_.size() + decoding_.size());
}

int TileFetcher::requests_waiting() const {
    return static_cast<int>(queue_.size()) + (fetching_ ? static_cast<int>(looking_up_.size()) : 0);
}

void TileFetcher::show(std::vector<tiles::TileId> tiles) {
    shown_ = std::move(tiles);
    plan();
}

// What the shown tiles need: a lookup for those never looked up, a request for those not
// stored or stale; work for tiles no longer shown is dropped.
void TileFetcher::plan() {
    if (source_ < 0) {
        return;
    }
    QSet<quint64> shown_keys;
    for (const tiles::TileId& tile : shown_) {
        shown_keys.insert(key_of(tile));
    }
    // Only lookups still waiting are returned here. One the thread has already taken stays in
    // looking_up_ until on_found.
    for (quint64 key : store_->retain_lookups(shown_keys)) {
        looking_up_.remove(key);
    }
    queue_.clear();
    const std::int64_t now = now_ms();
    const std::int64_t retry_ms = std::chrono::milliseconds(kRetryAfter).count();
    const std::string source = sources_.at(source_).toStdString();
    for (const tiles::TileId& tile : shown_) {
        const quint64 key = key_of(tile);
        if (looking_up_.contains(key) || in_flight_.contains(key) || decoding_.contains(key)) {
            continue;
        }
        const bool held = holds_(key);
        // A tile whose image the view has since let go also comes here, and is read from the
        // database again rather than requested.
        if (!held && !not_stored_.contains(key)) {
            looking_up_.insert(key);
            store_->look_up({key, source, tile});
            continue;
        }
        if (!fetching_ || (held && !stale_.contains(key))) {
            continue;
        }
        const auto failed = failed_.constFind(key);
        // With 30 seconds to wait, a tile that failed at 100000 ms is skipped at 120000 and queued
        // again from 130000 on.
        if (failed != failed_.constEnd() && now - failed.value() < retry_ms) {
            if (!retry_timer_.isActive()) {
                retry_timer_.start();
            }
            continue;
        }
        queue_.push_back(tile);
    }
    QList<quint64> gone;
    for (auto it = in_flight_.cbegin(); it != in_flight_.cend(); ++it) {
        if (!shown_keys.contains(it.key())) {
            gone.append(it.key());
        }
    }
    for (quint64 key : gone) {
        drop_request(key);
    }
    start_requests();
}

void TileFetcher::on_found(quint64 key, const QImage& image, std::int64_t fetched) {
    looking_up_.remove(key);
    // A null image means that the tile is not stored or that its bytes did not decode; both lead
    // to a request.
    if (image.isNull()) {
        not_stored_.insert(key);
    } else {
        const auto age = std::chrono::seconds(QDateTime::currentSecsSinceEpoch() - fetched);
        if (age > kRefreshAfter) {
            stale_.insert(key);
        }
        // Sent before plan runs, so that a view which keeps the image in its slot already holds it
        // when plan asks holds_; otherwise the tile would be looked up again.
        emit tile_ready(key, image);
    }
    plan();
}

void TileFetcher::drop_request(quint64 key) {
    QNetworkReply* reply = in_flight_.take(key);
    if (reply != nullptr) {
        reply->disconnect(this);
        if (!reply->isFinished()) {
            reply->abort();
        }
        reply->deleteLater();
    }
}

void TileFetcher::start_requests() {
    std::size_t next = 0;
    // With 10 tiles queued and 1 request open, 3 are started and 7 stay in the queue for on_reply
    // to continue with.
    while (in_flight_.size() < kMaxRequests && next < queue_.size()) {
        const tiles::TileId tile = queue_[next++];
        const quint64 key = key_of(tile);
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
            if (to.scheme() == QLatin1String("https") &&
                to.host().compare(asked.host(), Qt::CaseInsensitive) == 0 &&
                to.port(443) == asked.port(443)) {
                emit reply->redirectAllowed();
            } else {
                reply->abort();
            }
        });
        in_flight_.insert(key, reply);
        const int source = source_;
        connect(reply, &QNetworkReply::finished, this,
                [this, reply, key, tile, source] { on_reply(reply, key, tile, source); });
        connect(reply, &QNetworkReply::downloadProgress, this, [reply](qint64 received, qint64) {
            // The abort ends the reply with an error, so on_reply records an oversized answer as a
            // failure like any other.
            if (received > kMaxTileBytes) {
                reply->abort();
            }
        });
    }
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(next));
}

// The answer's bytes are decoded and stored on the database's thread (on_decoded).
void TileFetcher::on_reply(QNetworkReply* reply, quint64 key, tiles::TileId tile, int source) {
    reply->deleteLater();
    const auto it = in_flight_.find(key);
    if (it == in_flight_.end() || it.value() != reply) {
        return;
    }
    in_flight_.erase(it);
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply->error() != QNetworkReply::NoError) {
        note_failure(key, reply->errorString());
    } else if (status != 200) {
        note_failure(key, QStringLiteral("HTTP %1").arg(status));
    } else {
        // The key passes straight from in_flight_ to decoding_, so plan does not request the tile
        // a second time, while its place is free for another request. Leaving the view no longer
        // cancels it.
        decoding_.insert(key);
        store_->arrived({key, sources_.at(source).toStdString(), tile}, reply->readAll(),
                        QDateTime::currentSecsSinceEpoch());
    }
    start_requests();
}

void TileFetcher::on_decoded(quint64 key, const QImage& image) {
    decoding_.remove(key);
    if (image.isNull()) {
        note_failure(key, QStringLiteral("not a tile image"));
        return;
    }
    // Clears each mark that would make plan request the tile again or hold it back.
    not_stored_.remove(key);
    stale_.remove(key);
    failed_.remove(key);
    failure_logged_ = false;
    set_unanswered(false);
    emit tile_ready(key, image);
}

void TileFetcher::note_failure(quint64 key, const QString& problem) {
    failed_.insert(key, now_ms());
    set_unanswered(true);
    if (!retry_timer_.isActive()) {
        retry_timer_.start();
    }
    // Only the first failure in a row is logged; on_decoded resets this when a tile succeeds.
    if (!failure_logged_) {
        failure_logged_ = true;
        log::warning("Map tiles unavailable: " + log::escape(problem.toStdString()));
    }
}

void TileFetcher::set_unanswered(bool unanswered) {
    if (unanswered_ != unanswered) {
        unanswered_ = unanswered;
        emit availability_changed();
    }
}

}  // namespace vostrel::app
