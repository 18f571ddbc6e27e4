/*
 * Lets a later start of the program reach the one already running through a local socket. Both
 * sides derive the same socket name from the settings folder and the home folder. The later start
 * connects, writes one request line and leaves; the first start reads lines from each connection
 * and runs its callback for every request. listen() must be called only by the holder of the
 * instance lock, since it removes an existing socket of that name.
 */
#include "app/shell/single_instance.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>

#include "platform/log.h"
#include "platform/platform_utils.h"

namespace vostrel::app {

namespace {

// The newline is part of the request: the reader waits for a whole line and compares it with the
// newline included.
constexpr char kFrontRequest[] = "front\n";

}  // namespace

SingleInstance::SingleInstance(QObject* parent) : QObject(parent) {}

QString SingleInstance::server_name(const std::filesystem::path& settings_file) {
    const std::filesystem::path folder = std::filesystem::absolute(settings_file).parent_path();
    // Only the folder enters the key, so settings files in one folder share a name. Hashing gives
    // a fixed length of 8 + 24 characters however long the paths are.
    const QByteArray key =
        QByteArray::fromStdString(platform::path_to_utf8(folder)) + '\n' +
        QByteArray::fromStdString(platform::path_to_utf8(platform::home_folder()));
    const QByteArray digest = QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex();
    return QStringLiteral("vostrel-") + QString::fromLatin1(digest.left(24));
}

bool SingleInstance::ask_first_to_front(const std::filesystem::path& settings_file,
                                        std::chrono::milliseconds patience) {
    const QString name = server_name(settings_file);
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        QLocalSocket socket;
        socket.connectToServer(name);
        if (socket.waitForConnected(500)) {
            socket.write(kFrontRequest);
            const bool sent = socket.waitForBytesWritten(2000);
            socket.disconnectFromServer();
            return sent;
        }
        // Checked only after a failed attempt, so even a patience of 0 tries once. With 1000 ms
        // and attempts that use their full 500 ms, the second fails at about 1100 ms and ends the
        // wait.
        if (waited.elapsed() >= patience.count()) {
            return false;
        }
        QThread::msleep(100);
    }
}

bool SingleInstance::listen(const std::filesystem::path& settings_file,
                            std::function<void()> on_front) {
    on_front_ = std::move(on_front);
    const QString name = server_name(settings_file);
    server_ = new QLocalServer(this);
    // Must be set before listen() to take effect; it limits the socket to the current user.
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    // The instance lock is ours: a socket file left by a process that died is stale.
    QLocalServer::removeServer(name);
    if (!server_->listen(name)) {
        log::error("Failed to listen for other starts of Vostrel: " +
                   log::escape(server_->errorString().toStdString()));
        return false;
    }
    connect(server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = server_->nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            auto drain = [this, socket] {
                // A partly received line stays buffered until the next readyRead; other lines are
                // read and dropped.
                while (socket->canReadLine()) {
                    if (socket->readLine() == kFrontRequest && on_front_) {
                        on_front_();
                    }
                }
            };
            connect(socket, &QLocalSocket::readyRead, this, drain);
            drain();  // what came before the connection
        }
    });
    return true;
}

}  // namespace vostrel::app
