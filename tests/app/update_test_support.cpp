/*
 * Supplies the updater tests with what a real update server would bring: certificates, signatures,
 * a web server and archives. OpenSSL builds a self-signed CA and a server certificate in memory,
 * and both reach Qt as PEM text. The server's constructor starts a thread, creates the listening
 * socket there and blocks until the port is known. After that the test thread and the server
 * thread exchange data through a route table and a request counter behind one mutex, so routes can
 * change while requests arrive. The archive writer stands apart and keeps no state.
 */
#include "tests/app/update_test_support.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <QCryptographicHash>
#include <QEventLoop>
#include <QHostAddress>
#include <QSemaphore>
#include <QSslConfiguration>
#include <QSslServer>
#include <QSslSocket>
#include <QThread>
#include <stdexcept>

namespace vostrel::testing {

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string("test certificate: ") + what);
    }
}

// The data pointer leads into the BIO's own buffer, so the bytes are copied into the QByteArray
// before BIO_free releases them.
QByteArray pem_of(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    QByteArray pem(data, static_cast<int>(n));
    BIO_free(bio);
    return pem;
}

QByteArray pem_of(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    QByteArray pem(data, static_cast<int>(n));
    BIO_free(bio);
    return pem;
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "extension");
    // X509_add_ext stores a copy, so this function still owns ext and frees it; -1 appends it
    // after the extensions already there.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A null issuer makes a self-signed CA, and issuer_key must then be the certificate's own key. The
// caller frees the result.
X509* make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial) {
    X509* cert = X509_new();
    // X.509 versions count from zero, so 2 means version 3, the one that may carry extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    // Valid from an hour ago, which tolerates small clock differences, until 2,592,000 seconds (30
    // days) from now.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 30);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                               -1, -1, 0);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
    X509* signer = issuer ? issuer : cert;
    if (issuer == nullptr) {
        add_extension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_extension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
        // Clients compare the host in the URL with this entry, so it has to match the address
        // base_url() gives out.
        add_extension(cert, signer, NID_subject_alt_name, "IP:127.0.0.1");
        add_extension(cert, signer, NID_ext_key_usage, "serverAuth");
    }
    // The signature covers everything set above, so it comes last; a later change would invalidate
    // it.
    check(X509_sign(cert, issuer_key, EVP_sha256()) > 0, "sign");
    return cert;
}

}  // namespace

TestCertificates make_test_certificates() {
    EVP_PKEY* ca_key = EVP_EC_gen("P-256");
    EVP_PKEY* server_key = EVP_EC_gen("P-256");
    check(ca_key && server_key, "key");
    X509* ca = make_cert(ca_key, "Vostrel Test CA", nullptr, ca_key, 1);
    X509* server = make_cert(server_key, "127.0.0.1", ca, ca_key, 2);
    TestCertificates result{QSslCertificate(pem_of(ca)), QSslCertificate(pem_of(server)),
                            QSslKey(pem_of(server_key), QSsl::Ec)};
    X509_free(server);
    X509_free(ca);
    EVP_PKEY_free(server_key);
    EVP_PKEY_free(ca_key);
    // Qt's constructors report unreadable PEM with a null object instead of an exception, hence
    // the explicit test.
    check(!result.ca.isNull() && !result.server.isNull() && !result.server_key.isNull(), "Qt");
    return result;
}

Ed25519Pair::Ed25519Pair() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {
    check(key_ != nullptr, "ed25519");
}

Ed25519Pair::~Ed25519Pair() {
    EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
}

QByteArray Ed25519Pair::public_key() const {
    QByteArray raw(32, '\0');
    size_t n = 32;
    EVP_PKEY_get_raw_public_key(static_cast<EVP_PKEY*>(key_),
                                reinterpret_cast<unsigned char*>(raw.data()), &n);
    return raw;
}

QString Ed25519Pair::sign(const QByteArray& data) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    QByteArray signature(64, '\0');
    size_t n = 64;
    // Ed25519 hashes internally, so no digest is named and the whole message goes through one
    // EVP_DigestSign call.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_));
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &n,
                   reinterpret_cast<const unsigned char*>(data.constData()),
                   static_cast<size_t>(data.size()));
    EVP_MD_CTX_free(ctx);
    return QString::fromLatin1(signature.toBase64());
}

QString Ed25519Pair::sha256_hex(const QByteArray& data) {
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

struct TestHttpsServer::Impl {
    QThread thread;
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
    QSslServer* server = nullptr;
    int port = 0;
};

namespace {

void answer(QSslSocket* socket, const std::shared_ptr<TestHttpsServer::Shared>& shared) {
    QByteArray request = socket->property("request").toByteArray() + socket->readAll();
    socket->setProperty("request", request);
    // A request may arrive in pieces, so the text gathers in a property until the blank line that
    // ends the headers; later data on an answered connection is ignored.
    if (!request.contains("\r\n\r\n") || socket->property("answered").toBool()) {
        return;
    }
    socket->setProperty("answered", true);
    const QList<QByteArray> words = request.left(request.indexOf("\r\n")).split(' ');
    const QString path = words.size() > 1 ? QString::fromLatin1(words[1]) : QString();
    Route route;
    {
        // The lock covers only the count and the copy of the route, so socket work does not hold
        // up set_route().
        QMutexLocker lock(&shared->mutex);
        ++shared->requests;
        route = shared->routes.value(path, Route{404, "not here"});
    }
    if (route.never_answer) {
        return;
    }
    // Any status from 400 up gets the phrase "Not Found", so a 503 route reads "503 Not Found";
    // the updater test expects that text.
    QByteArray head = "HTTP/1.1 " + QByteArray::number(route.status) +
                      (route.status < 400 ? " OK" : " Not Found") + "\r\nConnection: close\r\n";
    if (route.content_length) {
        head += "Content-Length: " + QByteArray::number(route.body.size()) + "\r\n";
    }
    socket->write(head + "\r\n" + route.body);
    // disconnectFromHost() sends what is still buffered before closing. For a route without a
    // length, that close marks the body's end.
    socket->disconnectFromHost();
}

}  // namespace

TestHttpsServer::TestHttpsServer(const TestCertificates& certificates)
    : impl_(std::make_unique<Impl>()) {
    QSemaphore ready;
    impl_->thread.start();
    auto* context = new QObject;
    context->moveToThread(&impl_->thread);
    // The call is queued to the thread context lives in, so the server and its sockets are created
    // where their events are handled. The references stay valid because the constructor waits on
    // ready.
    QMetaObject::invokeMethod(context, [this, context, &certificates, &ready] {
        auto* server = new QSslServer(context);
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setLocalCertificate(certificates.server);
        tls.setPrivateKey(certificates.server_key);
        tls.setPeerVerifyMode(QSslSocket::VerifyNone);
        server->setSslConfiguration(tls);
        auto shared = impl_->shared;
        QObject::connect(server, &QTcpServer::pendingConnectionAvailable, server, [server, shared] {
            while (auto* socket = static_cast<QSslSocket*>(server->nextPendingConnection())) {
                QObject::connect(socket, &QSslSocket::readyRead, socket,
                                 [socket, shared] { answer(socket, shared); });
                QObject::connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
                // Data may have arrived before readyRead was connected, and no further signal
                // would announce it, so the socket is read once right away.
                answer(socket, shared);
            }
        });
        server->listen(QHostAddress::LocalHost, 0);
        impl_->port = server->serverPort();
        impl_->server = server;
        ready.release();
    });
    QObject::connect(&impl_->thread, &QThread::finished, context, &QObject::deleteLater);
    ready.acquire();
    if (impl_->port == 0) {
        throw std::runtime_error("test server: cannot listen");
    }
}

// The thread must have stopped before impl_ goes, since destroying a running QThread aborts the
// program.
TestHttpsServer::~TestHttpsServer() {
    impl_->thread.quit();
    impl_->thread.wait();
}

void TestHttpsServer::set_route(const QString& path, const Route& route) {
    QMutexLocker lock(&impl_->shared->mutex);
    impl_->shared->routes[path] = route;
}

QString TestHttpsServer::base_url() const {
    return QStringLiteral("https://127.0.0.1:%1").arg(impl_->port);
}

int TestHttpsServer::requests() const {
    QMutexLocker lock(&impl_->shared->mutex);
    return impl_->shared->requests;
}

QByteArray make_zip(const std::vector<ZipEntry>& entries) {
    archive* zip = archive_write_new();
    archive_write_set_format_zip(zip);
    // A fixed 64 MiB of room; libarchive cannot grow this buffer.
    std::vector<char> buffer(64 << 20);
    size_t used = 0;
    archive_write_open_memory(zip, buffer.data(), buffer.size(), &used);
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.path.c_str());
        if (e.directory) {
            archive_entry_set_filetype(entry, AE_IFDIR);
            archive_entry_set_perm(entry, 0755);
        } else if (!e.symlink.empty()) {
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, e.symlink.c_str());
            archive_entry_set_perm(entry, 0777);
        } else {
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_perm(entry, e.mode);
            archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        }
        archive_write_header(zip, entry);
        if (!e.directory && e.symlink.empty()) {
            archive_write_data(zip, e.data.data(), e.data.size());
        }
        archive_entry_free(entry);
    }
    // Closing writes the ZIP's central directory, and only then does used hold the final size.
    archive_write_close(zip);
    archive_write_free(zip);
    return QByteArray(buffer.data(), static_cast<int>(used));
}

}  // namespace vostrel::testing
