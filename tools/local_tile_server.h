// A tile server on 127.0.0.1 for tests and review screenshots: HTTPS with a certificate made
// at start-up (trust certificate() on the client), tiles drawn on request, each showing its
// z/x/y. Serves "/vt/lyrs=m..." as a road map and "/vt/lyrs=y..." as a satellite picture.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QStringList>
#include <QTcpServer>

class QSslSocket;

namespace vostrel::tools {

class LocalTileServer : public QTcpServer {
    Q_OBJECT
  public:
    // Oversized: a white 5600 x 5600 PNG. RedirectAway: a 302 to the same path on
    // https://localhost (the same server under another name), which answers with tiles.
    enum class Mode { Tiles, NotFound, ServerError, Garbage, Hold, Oversized, RedirectAway };

    explicit LocalTileServer(QObject* parent = nullptr);
    ~LocalTileServer() override;

    // Listens on 127.0.0.1 at a free port; false when that fails.
    bool start();
    // "https://127.0.0.1:PORT"
    QString host() const;
    const QSslCertificate& certificate() const { return certificate_; }

    void set_mode(Mode mode) { mode_ = mode; }
    static QByteArray oversized_tile();
    // Answers every request held in Mode::Hold (as tiles), and stops holding.
    void release();

    // Paths asked for, in order, and the User-Agent of the last request.
    const QStringList& requests() const { return requests_; }
    const QByteArray& user_agent() const { return user_agent_; }
    // Most requests open at one time.
    int most_open() const { return most_open_; }
    int open_now() const { return open_; }

    // The tile the server draws for a path, as PNG bytes.
    static QByteArray draw_tile(const QString& path);

  protected:
    void incomingConnection(qintptr descriptor) override;

  private:
    void on_ready(QSslSocket* socket);
    void answer(QSslSocket* socket, const QString& path);

    QSslCertificate certificate_;
    QSslKey key_;
    Mode mode_ = Mode::Tiles;
    QStringList requests_;
    QByteArray user_agent_;
    QHash<QSslSocket*, QByteArray> buffers_;
    QList<QPair<QSslSocket*, QString>> held_;
    int open_ = 0;
    int most_open_ = 0;
};

}  // namespace vostrel::tools
