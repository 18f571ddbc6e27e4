// HTTPS requests of the updater, made on the calling background thread.
//
// Each request gets a QNetworkAccessManager and a QEventLoop of its own on the thread that
// asks: Qt Network delivers its replies only through an event loop of the thread that owns the
// manager, the window thread must never wait on the network, and the check and the download
// run on plain background threads that must not keep the process alive. So the calls below
// block their own thread (running its local loop) and nothing else. The server's certificate
// is always verified; plain HTTP addresses are refused.
#pragma once

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QUrl>
#include <chrono>
#include <memory>
#include <optional>

namespace vostrel::app {

struct HttpsOptions {
    // Roots trusted besides the system's; only tests set them.
    QList<QSslCertificate> extra_roots;
    // The request fails when no data arrives for this long.
    std::chrono::milliseconds timeout{5000};
    QByteArray user_agent;  // none: Qt's own
};

// Throws std::runtime_error unless url is an absolute HTTPS address with a host.
void require_https(const QUrl& url);

// GET url and return the whole body, of at most max_bytes. Throws std::runtime_error with the
// reason on any failure (connection, certificate, HTTP error status, time-out, size).
QByteArray https_get(const QUrl& url, const HttpsOptions& options, qint64 max_bytes);

// A streamed GET: open() waits for the response headers, read() hands out the body in pieces.
class HttpsStream {
  public:
    HttpsStream(const QUrl& url, const HttpsOptions& options);
    ~HttpsStream();
    HttpsStream(const HttpsStream&) = delete;
    HttpsStream& operator=(const HttpsStream&) = delete;

    // The "Content-Length" header, when the response has one.
    std::optional<qint64> content_length() const;
    // Fills buffer with up to size bytes, fewer only at the end of the body; 0 at the end.
    qint64 read(char* buffer, qint64 size);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace vostrel::app
