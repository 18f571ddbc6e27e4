/*
 * Turns Qt's asynchronous replies into calls that block the calling thread. HttpsStream owns a
 * manager, a reply and a local event loop; its constructor returns once the response status is
 * known, and read then hands out the body piece by piece. Waiting goes through State::wait, which
 * a reply signal or the idle timer ends, after which the caller tests its own condition again.
 * https_get is a loop over the same stream that gathers a bounded body.
 */
#include "app/update/update_http.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QTimer>
#include <stdexcept>

namespace vostrel::app {

namespace {

[[noreturn]] void fail(const QString& text) {
    throw std::runtime_error(text.toStdString());
}

QNetworkRequest make_request(const QUrl& url, const HttpsOptions& options) {
    // Refuses the address before any connection is made. It sees only the first address; redirects
    // are governed by the policy set below.
    require_https(url);
    QNetworkRequest request(url);
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    if (!options.extra_roots.isEmpty()) {
        tls.addCaCertificates(options.extra_roots);
    }
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    request.setSslConfiguration(tls);
    // Follows redirects but never from HTTPS down to plain HTTP.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::NoLessSafeRedirectPolicy);
    // The body as sent, so that Content-Length counts the bytes read.
    request.setRawHeader("Accept-Encoding", "identity");
    if (!options.user_agent.isEmpty()) {
        request.setRawHeader("User-Agent", options.user_agent);
    }
    return request;
}

}  // namespace

void require_https(const QUrl& url) {
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty()) {
        fail(QStringLiteral("not an HTTPS address: ") + url.toString());
    }
}

struct HttpsStream::State {
    QNetworkAccessManager manager;
    QEventLoop loop;
    QTimer idle;
    // Declared after the manager and so destroyed before it; the other way round the manager would
    // delete its child reply first and this pointer would delete it again.
    std::unique_ptr<QNetworkReply> reply;
    bool timed_out = false;
    std::chrono::milliseconds timeout{};

    // Runs the local loop until the reply has news or the idle timer fires.
    void wait() {
        // Each wait starts the full time again, so the limit is on silence and not on the whole
        // request: with 5000 ms, a body that brings data every 4 seconds may take as long as it
        // needs.
        idle.start(timeout);
        loop.exec();
        idle.stop();
        if (timed_out) {
            fail(QStringLiteral("the server did not answer within %1 ms").arg(timeout.count()));
        }
    }

    void check_failed() const {
        if (reply->error() != QNetworkReply::NoError) {
            fail(reply->errorString());
        }
    }
};

HttpsStream::HttpsStream(const QUrl& url, const HttpsOptions& options)
    : state_(std::make_unique<State>()) {
    State& s = *state_;
    const QNetworkRequest request = make_request(url, options);
    s.timeout = options.timeout;
    s.idle.setSingleShot(true);
    s.reply.reset(s.manager.get(request));
    // Holds at most 262144 unread bytes, so a slow disk does not let the body pile up in memory.
    // Because read waits until a whole piece is buffered, callers must ask for no more than this;
    // both ask for at most 65536.
    s.reply->setReadBufferSize(4 * 65536);
    QObject::connect(&s.idle, &QTimer::timeout, &s.loop, [&s] {
        s.timed_out = true;
        s.loop.quit();
    });
    // Only wakes the loop. Several signals may report the same news, which is harmless since the
    // waiting loops test the reply's state again.
    auto wake = [&s] { s.loop.quit(); };
    QObject::connect(s.reply.get(), &QNetworkReply::metaDataChanged, &s.loop, wake);
    QObject::connect(s.reply.get(), &QNetworkReply::readyRead, &s.loop, wake);
    QObject::connect(s.reply.get(), &QNetworkReply::finished, &s.loop, wake);
    QObject::connect(s.reply.get(), &QNetworkReply::downloadProgress, &s.loop, wake);

    // A connection that fails outright finishes without a status. The status then reads as 0,
    // passes the test for 400 and above, and check_failed reports the network error.
    while (!s.reply->isFinished() &&
           !s.reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) {
        s.wait();
    }
    const int status = s.reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Tested before check_failed so that the message names the server's status and the address.
    if (status >= 400) {
        fail(QStringLiteral("the server answered %1 %2 for %3")
                 .arg(status)
                 .arg(s.reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString(),
                      url.toString()));
    }
    s.check_failed();
}

HttpsStream::~HttpsStream() {
    // A stream may be dropped halfway, after a cancel or an exceeded bound for example; the
    // transfer is then stopped. If the constructor throws, this does not run and state_ alone
    // frees the reply.
    if (state_->reply && !state_->reply->isFinished()) {
        state_->reply->abort();
    }
}

std::optional<qint64> HttpsStream::content_length() const {
    const QVariant header = state_->reply->header(QNetworkRequest::ContentLengthHeader);
    if (!header.isValid()) {
        return std::nullopt;
    }
    return header.toLongLong();
}

qint64 HttpsStream::read(char* buffer, qint64 size) {
    State& s = *state_;
    // Waits for a full piece, which is what lets fetch take a short one as the end of the body.
    while (s.reply->bytesAvailable() < size && !s.reply->isFinished()) {
        s.wait();
    }
    // Comes before any bytes are handed out, so a connection that breaks midway throws and is not
    // mistaken for the end of the body.
    s.check_failed();
    if (s.reply->bytesAvailable() == 0) {
        return 0;  // finished: a finished reply reads -1 at its end
    }
    const qint64 n = s.reply->read(buffer, size);
    if (n < 0) {
        fail(s.reply->errorString());
    }
    return n;
}

QByteArray https_get(const QUrl& url, const HttpsOptions& options, qint64 max_bytes) {
    HttpsStream stream(url, options);
    QByteArray body;
    char buffer[65536];
    while (const qint64 n = stream.read(buffer, sizeof buffer)) {
        // Tested before appending, so body never exceeds max_bytes. With a bound of 100000, a
        // second piece of 40000 after 65536 would make 105536 and throws; exactly 100000 is
        // accepted.
        if (body.size() + n > max_bytes) {
            fail(QStringLiteral("the answer from %1 is larger than %2 bytes")
                     .arg(url.toString())
                     .arg(max_bytes));
        }
        body.append(buffer, n);
    }
    return body;
}

}  // namespace vostrel::app
