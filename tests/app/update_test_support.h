// Test-side pieces for the updater: a certificate authority of the test's own, an Ed25519 key
// pair, an HTTPS server on 127.0.0.1 and ZIP archives written entry by entry.
#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace vostrel::testing {

// A CA made for one test run and a server certificate it signed for 127.0.0.1.
struct TestCertificates {
    QSslCertificate ca;
    QSslCertificate server;
    QSslKey server_key;
};
TestCertificates make_test_certificates();

class Ed25519Pair {
  public:
    Ed25519Pair();
    ~Ed25519Pair();
    QByteArray public_key() const;                      // raw 32 bytes
    QString sign(const QByteArray& data) const;         // base64 of the 64-byte signature
    static QString sha256_hex(const QByteArray& data);  // lower-case hex

  private:
    void* key_;
};

struct Route {
    int status = 200;
    QByteArray body;
    bool content_length = true;  // false: the body ends when the connection closes
    bool never_answer = false;   // reads the request and sends nothing
};

// Serves routes by path from a thread of its own until destroyed.
class TestHttpsServer {
  public:
    explicit TestHttpsServer(const TestCertificates& certificates);
    ~TestHttpsServer();
    void set_route(const QString& path, const Route& route);
    QString base_url() const;  // "https://127.0.0.1:PORT"
    int requests() const;

    struct Shared {
        QMutex mutex;
        QMap<QString, Route> routes;
        int requests = 0;
    };

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

struct ZipEntry {
    std::string path{};
    std::string data{};     // file content
    std::string symlink{};  // non-empty: a symbolic link to this target
    bool directory = false;
    unsigned mode = 0644;
};
QByteArray make_zip(const std::vector<ZipEntry>& entries);

}  // namespace vostrel::testing
