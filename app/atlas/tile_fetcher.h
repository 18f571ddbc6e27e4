// Where the map view's tiles come from: the tile database, asked on a thread of its own, and
// the tile server, asked over HTTPS. The view tells which tiles it shows and which of them it
// holds; finished images come back through tile_ready.
//
// Tiles come from an address template with {x}, {y} and {z}. A tile the view lacks is looked
// up in the database first and asked of the server when it is not stored. At most
// kMaxRequests are asked for at once, nearest the centre first; a lookup or a request for a
// tile that has left the view is dropped. Tiles stay in the database; one older than
// kRefreshAfter is shown and fetched anew. Failed requests are retried after kRetryAfter.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QImage>
#include <QList>
#include <QObject>
#include <QSet>
#include <QSslConfiguration>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "app/shell/window_relay.h"
#include "engine/atlas/map_tiles.h"

class QNetworkAccessManager;
class QNetworkReply;
class QSslCertificate;

namespace vostrel::app {

class TileStoreThread;

class TileFetcher : public QObject {
    Q_OBJECT
  public:
    static constexpr int kMaxRequests = 4;
    static constexpr std::chrono::seconds kRefreshAfter{30 * 24 * 3600};
    static constexpr std::chrono::seconds kRetryAfter{30};

    // Whether the view holds the image of a tile (by key) already.
    using Holds = std::function<bool(quint64)>;

    // The tile database is opened (or created) on the fetcher's thread at once.
    TileFetcher(const QString& database_path, Holds holds, QObject* parent = nullptr);
    // Waits for the database's thread: at most one bounded query.
    ~TileFetcher() override;

    // Makes the template the current source, with no tile shown yet. Only https addresses
    // are fetched; any other template shows stored tiles only.
    void set_source(const QString& address_template);
    QString source() const;  // empty before the first
    bool has_source() const { return source_ >= 0; }
    bool fetching() const { return fetching_; }
    // The last answer of the server was a failure.
    bool unanswered() const { return unanswered_; }

    void set_user_agent(const QByteArray& user_agent) { user_agent_ = user_agent; }
    // Certificates trusted for the tile server besides the system's; verification stays on.
    void add_trusted_certificates(const QList<QSslCertificate>& certificates);

    // A tile of the current source by the one number it is known by here and in tile_ready.
    quint64 key_of(engine::atlas::tiles::TileId tile) const;

    // The tiles shown, nearest the centre first: those the view lacks (or holds stale) are
    // looked up or asked for, and work for any other tile is dropped.
    void show(std::vector<engine::atlas::tiles::TileId> tiles);

    // Requests open, with tiles from the server still being decoded and stored.
    int requests_in_flight() const;
    // Tiles waiting for a request, with those still being looked up before one is made
    // (none while the source is not fetched).
    int requests_waiting() const;

  signals:
    void tile_ready(quint64 key, const QImage& image);
    // unanswered() changed.
    void availability_changed();
    // Failed tiles may be asked for again: the view shows its tiles anew.
    void retry_due();

  private:
    void plan();
    void start_requests();
    void on_reply(QNetworkReply* reply, quint64 key, engine::atlas::tiles::TileId tile, int source);
    void on_found(quint64 key, const QImage& image, std::int64_t fetched);
    void on_decoded(quint64 key, const QImage& image);
    void note_failure(quint64 key, const QString& problem);
    void set_unanswered(bool unanswered);
    void drop_request(quint64 key);

    Holds holds_;
    WindowRelay relay_{this};
    std::unique_ptr<TileStoreThread> store_;
    QNetworkAccessManager* network_;
    QSslConfiguration ssl_;
    QByteArray user_agent_ = "Vostrel map view";

    QStringList sources_;  // every template shown so far; keys carry the index
    int source_ = -1;
    bool fetching_ = false;
    std::vector<engine::atlas::tiles::TileId> shown_;

    QSet<quint64> looking_up_;
    QSet<quint64> not_stored_;
    QSet<quint64> stale_;
    QHash<quint64, std::int64_t> failed_;  // key -> when, ms since the epoch
    std::vector<engine::atlas::tiles::TileId> queue_;
    QHash<quint64, QNetworkReply*> in_flight_;
    QSet<quint64> decoding_;
    QTimer retry_timer_;
    bool failure_logged_ = false;
    bool unanswered_ = false;
};

}  // namespace vostrel::app
