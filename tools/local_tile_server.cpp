/*
 * Serves made-up map tiles over HTTPS on the loopback address, with a certificate generated at
 * construction. Each connection gets a TLS socket whose bytes are gathered until the request head
 * is complete; the request is then logged and answered according to the current mode, or held
 * until release(). Every answer closes its connection. The socket's disconnected handler removes
 * it from the buffers and the held list, so the shared state refers only to live sockets.
 */
#include "tools/local_tile_server.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <QBuffer>
#include <QColor>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QPointer>
#include <QRegularExpression>
#include <QSslSocket>
#include <memory>

namespace vostrel::tools {

namespace {

// Copies the bytes, because the pointer belongs to the BIO and dies with it.
QByteArray bio_text(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return QByteArray(data, static_cast<int>(size));
}

// A self-signed P-256 certificate for the IP address 127.0.0.1, and its key, in PEM.
std::pair<QByteArray, QByteArray> make_certificate() {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    if (!key || !cert) {
        return {};
    }
    // The field counts from zero: 2 means X.509 version 3, which the extensions below require.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    // Valid from an hour ago, so a small clock difference does not make it "not yet valid"; it
    // ends seven days from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer equal to subject, together with signing by its own key, makes the certificate
    // self-signed.
    X509_set_issuer_name(cert.get(), name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The extension builder gets the same certificate as issuer and subject.
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    // Clients match the host against the alternative names, so both the address and localhost, the
    // redirect's target, are listed. The CA flag and keyCertSign let a client take the certificate
    // as its own root.
    const std::pair<int, const char*> extensions[] = {
        {NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
        {NID_basic_constraints, "critical,CA:TRUE"},
        {NID_key_usage, "critical,digitalSignature,keyCertSign"},
    };
    for (const auto& [nid, value] : extensions) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        X509_add_ext(cert.get(), ext, -1);
        // X509_add_ext stores a copy, so this one is still ours to free.
        X509_EXTENSION_free(ext);
    }
    // Signing comes last because the signature covers all the fields set above.
    X509_sign(cert.get(), key.get(), EVP_sha256());

    std::unique_ptr<BIO, decltype(&BIO_free)> cert_bio(BIO_new(BIO_s_mem()), BIO_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_X509(cert_bio.get(), cert.get());
    PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    return {bio_text(cert_bio.get()), bio_text(key_bio.get())};
}

// The length is taken from the body in bytes, and "Connection: close" tells the client not to
// reuse the connection.
QByteArray response(int status, const char* reason, const QByteArray& type,
                    const QByteArray& body) {
    return "HTTP/1.1 " + QByteArray::number(status) + " " + reason + "\r\nContent-Type: " + type +
           "\r\nContent-Length: " + QByteArray::number(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace

// If no certificate could be made, both PEM texts are empty and the parsed objects null, which
// start() reports as false.
LocalTileServer::LocalTileServer(QObject* parent) : QTcpServer(parent) {
    const auto [cert, key] = make_certificate();
    certificate_ = QSslCertificate(cert, QSsl::Pem);
    key_ = QSslKey(key, QSsl::Ec, QSsl::Pem);
}

LocalTileServer::~LocalTileServer() {
    close();
}

// Port 0 lets the system choose a free port, so several servers can run side by side; host() is
// meaningful only after this has succeeded.
bool LocalTileServer::start() {
    return !certificate_.isNull() && !key_.isNull() && listen(QHostAddress::LocalHost, 0);
}

QString LocalTileServer::host() const {
    return QStringLiteral("https://127.0.0.1:%1").arg(serverPort());
}

// Overrides QTcpServer's hook to wrap the raw descriptor in a TLS socket instead of a plain one.
void LocalTileServer::incomingConnection(qintptr descriptor) {
    auto* socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    socket->setLocalCertificate(certificate_);
    socket->setPrivateKey(key_);
    // The increment comes first, so the peak includes this connection: with two open, a third
    // makes it 3.
    most_open_ = std::max(most_open_, ++open_);
    connect(socket, &QSslSocket::readyRead, this, [this, socket] { on_ready(socket); });
    connect(socket, &QSslSocket::disconnected, this, [this, socket] {
        --open_;
        buffers_.remove(socket);
        // A client may give up while its request is held; dropping the entry keeps release() from
        // writing to a deleted socket.
        for (qsizetype i = 0; i < held_.size(); ++i) {
            if (held_[i].first == socket) {
                held_.removeAt(i);
                break;
            }
        }
        // Deferred, because this runs inside a signal of the very socket being deleted.
        socket->deleteLater();
    });
    // Started after the certificate, the key and the handlers are in place, since the handshake
    // needs the first two.
    socket->startServerEncryption();
}

void LocalTileServer::on_ready(QSslSocket* socket) {
    // A request head may arrive in several pieces, so the bytes are kept per socket until the
    // blank line that ends it.
    QByteArray& buffer = buffers_[socket];
    buffer += socket->readAll();
    const qsizetype end = buffer.indexOf("\r\n\r\n");
    if (end < 0) {
        return;
    }
    const QList<QByteArray> lines = buffer.left(end).split('\n');
    // "GET /a HTTP/1.1" gives "/a" as the path. value() yields an empty string for a missing part,
    // so a malformed line does not index out of range, and trimmed() removes the '\r' left by
    // splitting at '\n'.
    const QList<QByteArray> request = lines.value(0).trimmed().split(' ');
    const QString path = QString::fromLatin1(request.value(1));
    bool to_other_name = false;
    for (const QByteArray& line : lines) {
        if (line.toLower().startsWith("user-agent:")) {
            // 11 is the length of "user-agent:". The last request's value replaces the earlier
            // one.
            user_agent_ = line.mid(11).trimmed();
        }
        // A prefix test, so "Host: localhost:8443" matches too.
        to_other_name = to_other_name || line.toLower().startsWith("host: localhost");
    }
    buffer.clear();
    requests_.append(path);
    // Logged but unanswered, the connection stays open; this comes before the test of the host
    // name, so Hold applies to redirected requests as well.
    if (mode_ == Mode::Hold) {
        held_.append({socket, path});
        return;
    }
    // A request under the name localhost is what a followed redirect produces. It gets a tile at
    // once, as RedirectAway would otherwise send it round to the same address again.
    if (to_other_name) {
        socket->write(response(200, "OK", "image/png", draw_tile(path)));
        socket->disconnectFromHost();
        return;
    }
    answer(socket, path);
}

// Uses the mode at the time of answering, not of the request, which is how held requests come to
// be served as tiles.
void LocalTileServer::answer(QSslSocket* socket, const QString& path) {
    QByteArray reply;
    switch (mode_) {
        case Mode::NotFound:
            reply = response(404, "Not Found", "text/plain", "no such tile");
            break;
        case Mode::ServerError:
            reply = response(500, "Internal Server Error", "text/plain", "broken");
            break;
        case Mode::Garbage:
            // The status and type promise a PNG, but only the first bytes resemble one, so the
            // failure comes at decoding.
            reply = response(200, "OK", "image/png", "\x89PNG this is not an image at all");
            break;
        case Mode::Oversized:
            reply = response(200, "OK", "image/png", oversized_tile());
            break;
        case Mode::RedirectAway:
            // Same port and path under another host name: the redirect leaves the original host
            // yet still ends at this server.
            reply = "HTTP/1.1 302 Found\r\nLocation: https://localhost:" +
                    QByteArray::number(serverPort()) + path.toLatin1() +
                    "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            break;
        case Mode::Tiles:
        case Mode::Hold:
            reply = response(200, "OK", "image/png", draw_tile(path));
            break;
    }
    socket->write(reply);
    // Closes only after the pending bytes are written, so the reply is not cut off.
    socket->disconnectFromHost();
}

// A plain white image compresses to a small body but unpacks to 5600 x 5600 x 4 = 125,440,000
// bytes, so its size shows in the dimensions rather than in the download.
QByteArray LocalTileServer::oversized_tile() {
    // Made once: drawing it takes longer than any answer should.
    static const QByteArray bytes = [] {
        QImage image(5600, 5600, QImage::Format_RGB32);
        image.fill(Qt::white);
        QByteArray out;
        QBuffer buffer(&out);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        return out;
    }();
    return bytes;
}

void LocalTileServer::release() {
    // Set before the answers, which read the mode. The list is then copied and emptied, because
    // answering may disconnect a socket, whose handler edits held_ during the loop.
    mode_ = Mode::Tiles;
    const auto held = held_;
    held_.clear();
    for (const auto& [socket, path] : held) {
        answer(socket, path);
    }
}

// Draws the same picture for the same path. "lyrs=y&x=3&y=5&z=4" gives a satellite tile with seed
// (219 + 755 + 68) % 97 = 72; a path that does not match leaves the captures empty and gives the
// map style for 0/0/0.
QByteArray LocalTileServer::draw_tile(const QString& path) {
    static const QRegularExpression pattern(
        QStringLiteral("lyrs=(\\w)&.*x=(\\d+)&y=(\\d+)&z=(\\d+)"));
    const QRegularExpressionMatch match = pattern.match(path);
    const bool satellite = match.captured(1) == QLatin1String("y");
    const int x = match.captured(2).toInt();
    const int y = match.captured(3).toInt();
    const int z = match.captured(4).toInt();

    QImage image(256, 256, QImage::Format_RGB32);
    image.fill(satellite ? QColor(0x2f, 0x4f, 0x33) : QColor(0xf2, 0xef, 0xe9));
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // A few made-up features, placed by the tile numbers so neighbours differ.
    const int seed = (x * 73 + y * 151 + z * 17) % 97;
    if (satellite) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0x4a, 0x6b, 0x3c));
        painter.drawEllipse(QPointF(40 + seed, 60 + seed % 40), 70, 45);
        painter.setBrush(QColor(0x1f, 0x3a, 0x5a));
        painter.drawEllipse(QPointF(200 - seed % 50, 190), 60, 35);
        painter.setPen(QPen(QColor(0xd8, 0xc9, 0x9b), 3));
    } else {
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0xc8, 0xe6, 0xc9));
        painter.drawRect(20 + seed % 60, 30, 70, 50);
        painter.setBrush(QColor(0xaa, 0xda, 0xff));
        painter.drawEllipse(QPointF(190, 200 - seed % 40), 55, 30);
        painter.setPen(QPen(QColor(0xff, 0xd5, 0x80), 6));
    }
    // Two roads crossing at the centre. With seed 72 the first runs from height 152 on the left to
    // 104 on the right; over seeds 0 to 96 the ends stay between 80 and 176, inside the tile.
    painter.drawLine(0, 128 + seed - 48, 256, 128 - seed + 48);
    painter.drawLine(128 - seed + 48, 0, 128 + seed - 48, 256);
    painter.setPen(satellite ? Qt::white : QColor(0x55, 0x55, 0x55));
    QFont font(QStringLiteral("DejaVu Sans"), 14, QFont::Bold);
    painter.setFont(font);
    // The label reads zoom/x/y, "4/3/5" in the example above, so a misplaced tile can be told by
    // eye.
    painter.drawText(QRect(0, 0, 256, 256), Qt::AlignCenter,
                     QStringLiteral("%1/%2/%3").arg(z).arg(x).arg(y));
    // Ends the painting before the image is encoded.
    painter.end();

    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

}  // namespace vostrel::tools
