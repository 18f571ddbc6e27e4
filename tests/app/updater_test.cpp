// The update check against an HTTPS server of the test's own, the download thread's body,
// the integrity check, the archive steps, the swap script and the download dialog.
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMainWindow>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "app/settings/settings_page.h"
#include "app/shell/main_window.h"
#include "app/theme/theme.h"
#include "app/update/download_dialog.h"
#include "app/update/update_download.h"
#include "app/update/updater.h"
#include "engine/settings_manager.h"
#include "engine/update/archive.h"
#include "platform/host_seam.h"
#include "tests/app/update_test_support.h"
#include "tests/platform/test_support.h"

using namespace vostrel;
using namespace vostrel::app;
using namespace vostrel::engine::update;
namespace fs = std::filesystem;

namespace {

// The manifests below are chosen around this value: 1.4.0 is newer, 1.3.2 equal and 1.3.1 older.
// Several expected texts spell it out, so a change here has to be carried into them.
const QString kRunning = QStringLiteral("1.3.2");

// Names its own page and one installer for each kind of system, so answer_yes can tell which
// address was picked. The installers point at port 1 of the loopback address, where no test server
// listens.
const QByteArray kAddressManifest =
    R"({"version":"1.4","download_url":"https://dl.test/page",
        "installer_url":"https://127.0.0.1:1/setup.exe","mac_installer_url":"https://127.0.0.1:1/mac.zip"})";

// The argument is pasted in as raw JSON, so a text version brings its own quotes: "\"1.4.0\""
// gives {"version": "1.4.0"}. No address is included, which makes the updater fall back to the
// ones it derives from the server.
QByteArray manifest_for(const QString& version_json) {
    return "{\"version\": " + version_json.toUtf8() + "}";
}

fs::path to_path(const QString& text) {
    return fs::path(text.toStdString());
}

// A file that cannot be opened and an empty file both come back empty, so callers compare with
// non-empty content or test isEmpty() themselves.
QByteArray read_all(const fs::path& path) {
    QFile f(QString::fromStdString(path.string()));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// An updater over a plain window with its two labels, recording every box and question.
struct Harness {
    // Declaration order matters here. The settings file lives in dir, so dir is built first and
    // removed after settings is gone, and updater stands last so that it is destroyed before the
    // window, labels and lists its hooks use.
    QTemporaryDir dir;
    engine::SettingsManager settings{to_path(dir.filePath("settings.json"))};
    QMainWindow window;
    // The window owns both labels as their parent. The first text equals the "no news" status
    // line, so a test that needs to see a change has to watch for another text in between.
    QLabel* status = new QLabel(QStringLiteral("Vostrel is up to date (v1.3.2)"), &window);
    QLabel* link = new QLabel(&window);
    QStringList boxes;      // "title|text"
    QStringList questions;  // "title|text"
    bool answer = false;
    QList<QUrl> browsed;
    QStringList dialogs;  // download addresses of the dialogs opened
    QStringList themes;   // and their themes
    int quits = 0;
    // Stays -1 if the box never opened, so a 0 proves both that it opened and that no quit ran
    // meanwhile.
    int quits_during_box = -1;  // quits seen while the "Update Downloaded" box was open
    std::unique_ptr<Updater> updater;

    // An empty roots list leaves the test CA unknown to the updater, so its HTTPS connections are
    // refused. The key matters just for tests that download through the updater.
    Harness(const QString& server, const QList<QSslCertificate>& roots,
            std::chrono::milliseconds timeout = std::chrono::milliseconds(5000),
            std::optional<QByteArray> public_key = std::nullopt) {
        settings.set(engine::keys::update_server, server.toStdString());
        UpdaterHost host;
        host.settings = &settings;
        host.window = &window;
        host.version = kRunning;
        host.status_label = status;
        host.link_label = link;
        // The hooks capture this, so a Harness has to stay where it was built; copying or moving
        // it would leave them pointing at the old object.
        host.hooks.message = [this](QWidget*, BoxKind, const QString& title, const QString& text) {
            boxes << title + "|" + text;
            if (title == "Update Downloaded") {
                // Waiting here runs the event loop the way an open message box would. A quit that
                // was queued too early is therefore delivered inside the box and counted on the
                // next line.
                QTest::qWait(300);  // the box's own event loop, while the user reads
                quits_during_box = quits;
            }
        };
        host.hooks.confirm = [this](QWidget*, const QString& title, const QString& text) {
            questions << title + "|" + text;
            return answer;
        };
        // Records the dialog and returns at once instead of running it; 0 is what a rejected
        // dialog gives. The cast relies on the updater passing no other kind of dialog through
        // this hook.
        host.hooks.run = [this](QDialog& dialog) {
            dialogs << static_cast<UpdateDownloadDialog&>(dialog).download_url;
            themes << static_cast<UpdateDownloadDialog&>(dialog).theme;
            return 0;
        };
        host.open_browser = [this](const QUrl& url) { browsed << url; };
        // The page in kAddressManifest is on this host and not on the test server, so it has to be
        // named as an allowed one.
        host.download_hosts = {QStringLiteral("dl.test")};
        host.quit = [this] { ++quits; };
        host.public_key = public_key;
        host.https.extra_roots = roots;
        host.https.timeout = timeout;
        host.temp_folder = to_path(dir.path());
        // Nothing joins these threads. Tests wait with QTRY_ macros for a visible result before
        // they let the harness go.
        host.start_thread = [](std::function<void()> body) { std::thread(body).detach(); };
        // Moving empties host, so every field has to be set above this line.
        updater = std::make_unique<Updater>(std::move(host));
    }
};

// Records what the download thread reports, on the thread that runs it.
struct SinkLog {
    // The lists have no lock: the tests that use this log call start_download() directly, so it is
    // written and read on one thread.
    QStringList statuses;
    QList<int> progress;
    QStringList infos;
    QStringList failures;
    int quits = 0;

    // The closures point back at this log, so it must outlive each sink it hands out.
    DownloadSink sink() {
        DownloadSink s;
        s.status = [this](const QString& t) { statuses << t; };
        s.progress = [this](int v) { progress << v; };
        s.info = [this](const QString& title, const QString& text) { infos << title + "|" + text; };
        s.failed = [this](const QString& e) { failures << e; };
        s.quit = [this] { ++quits; };
        return s;
    }
};

// Programs started detached, recorded instead of run.
struct Launches {
    // The launcher can be called from a detached download thread, as in frame_close_goes_on, while
    // the test thread reads the count. Tests that read argv directly do so after start_download()
    // has returned on their own thread.
    std::mutex mutex;
    std::vector<std::vector<std::string>> argv;
    platform::ProcessLauncher launcher() {
        return [this](const std::vector<std::string>& a) {
            std::lock_guard lock(mutex);
            argv.push_back(a);
        };
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return argv.size();
    }
};

}  // namespace

class UpdaterTest : public QObject {
    Q_OBJECT

    testing::TestCertificates certs_;
    // A pointer because the server needs certs_, which initTestCase fills first.
    std::unique_ptr<testing::TestHttpsServer> server_;
    testing::Ed25519Pair keys_;

    // Only the CA is trusted, so the server certificate has to be accepted through its signature
    // and not as a known certificate.
    QList<QSslCertificate> roots() const { return {certs_.ca}; }

    // A request for path on the test server, signed with the test's key.
    DownloadRequest signed_request(const QString& path, const QByteArray& body,
                                   const fs::path& temp) {
        DownloadRequest r;
        r.download_url = server_->base_url() + path;
        // Digest and signature are computed from body, not from what the route serves. Passing
        // other bytes than the served ones gives a request that must fail the integrity check,
        // which is how failure_box works.
        r.sha256 = testing::Ed25519Pair::sha256_hex(body);
        r.signature = keys_.sign(body);
        r.public_key = keys_.public_key();
        r.https.extra_roots = roots();
        r.https.timeout = std::chrono::milliseconds(10000);
        r.temp_folder = temp;
        return r;
    }

  private slots:
    // Qt Test runs this once before the other slots. They all share the one server, so routes and
    // the request count carry over from test to test, and each test sets the routes it relies on.
    void initTestCase() {
        certs_ = testing::make_test_certificates();
        server_ = std::make_unique<testing::TestHttpsServer>(certs_);
    }

    // A manifest whose download page is no web page on the server fails the check; nothing is
    // opened, by the question or by the header link.
    void foreign_download_page_fails_the_check() {
        server_->set_route(
            "/version.json",
            {200, "{\"version\": \"1.4\", \"download_url\": \"file:///tmp/evil.desktop\"}"});
        platform::ScopedHost host({.os_type = "Linux"});
        Harness h(server_->base_url(), roots());
        // With "yes" prepared, a question would go on to open the page; the empty lists below thus
        // show that the manifest was turned down earlier.
        h.answer = true;
        h.updater->check_for_updates(false);
        QTRY_COMPARE(h.boxes.size(), 1);
        QCOMPARE(h.boxes[0], QStringLiteral("Check Failed|Could not connect to update server.\n\n"
                                            "Error: the manifest's download_url is not an HTTPS "
                                            "address: file:///tmp/evil.desktop"));
        QCOMPARE(h.status->text(), QStringLiteral("Failed to check for updates."));
        QVERIFY(h.questions.isEmpty());
        h.updater->open_update_page();
        // The refused address was not kept: the link opens the default page under the server's own
        // address. One entry in the list also means the check itself opened nothing.
        QCOMPARE(h.browsed, QList<QUrl>{QUrl(server_->base_url() + "/vostrel")});
    }

    // The whole check over HTTPS: the manifest, the status line, the boxes and the link.
    void check_data() {
        QTest::addColumn<int>("status_code");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("manual");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QStringList>("boxes");
        QTest::addColumn<QString>("link");
        const QString up_to_date = QStringLiteral("Vostrel is up to date (v1.3.2)");
        const QString up_to_date_box =
            "Up to Date|Vostrel is up to date!\n\nVersion 1.3.2 is the latest version available.";
        const QString newer_link = QStringLiteral("Update Available (v1.4.0)");
        QTest::newRow("newer, automatic")
            << 200 << manifest_for("\"1.4.0\"") << false << "Update Available! (v1.4.0)"
            << QStringList() << newer_link;
        // The spaces inside the quotes must be trimmed before the version is compared and shown,
        // so " 1.4.0 " still reads v1.4.0.
        QTest::newRow("newer, manual")
            << 200 << manifest_for("\" 1.4.0 \"") << true << "Update Available! (v1.4.0)"
            << QStringList() << newer_link;
        QTest::newRow("equal, manual") << 200 << manifest_for("\"1.3.2\"") << true << up_to_date
                                       << QStringList{up_to_date_box} << QString();
        // An automatic check without news stays silent, while the manual row above with the same
        // manifest gets a box.
        QTest::newRow("equal, automatic") << 200 << manifest_for("\"1.3.2\"") << false << up_to_date
                                          << QStringList() << QString();
        QTest::newRow("older, manual") << 200 << manifest_for("\"1.3.1\"") << true << up_to_date
                                       << QStringList{up_to_date_box} << QString();
        // A manifest without a version counts as no news, not as a failure.
        QTest::newRow("no version, manual") << 200 << QByteArray("{}") << true << up_to_date
                                            << QStringList{up_to_date_box} << QString();
        // An array where text is expected must give a failure that names the field, not be read as
        // a missing version.
        QTest::newRow("malformed, manual")
            << 200 << QByteArray("{\"version\": [1]}") << true << "Failed to check for updates."
            << QStringList{"Check Failed|Could not connect to update server.\n\nError: the "
                           "manifest's version is not text"}
            << QString();
        // 2 << 20 is 2,097,152 spaces, twice the bound of 1,048,576 bytes. Spaces are not a JSON
        // document either, so the expected message shows that the size is judged before the
        // content.
        QTest::newRow("oversized, manual")
            << 200 << QByteArray(2 << 20, ' ') << true << "Failed to check for updates."
            << QStringList{"Check Failed|Could not connect to update server.\n\nError: the "
                           "answer from " +
                           server_->base_url() + "/version.json is larger than 1048576 bytes"}
            << QString();
        // A failed automatic check shows up in the status line alone.
        QTest::newRow("malformed, automatic")
            << 200 << QByteArray("not json") << false << "Failed to check for updates."
            << QStringList() << QString();
        // The odd phrase comes from the test server, which sends "Not Found" with each status from
        // 400 up; the updater repeats what it was sent.
        QTest::newRow("HTTP error, manual")
            << 503 << QByteArray("down") << true << "Failed to check for updates."
            << QStringList{"Check Failed|Could not connect to update server.\n\nError: the "
                           "server answered 503 Not Found for " +
                           server_->base_url() + "/version.json"}
            << QString();
    }
    void check() {
        QFETCH(int, status_code);
        QFETCH(QByteArray, body);
        QFETCH(bool, manual);
        QFETCH(QString, status);
        QFETCH(QStringList, boxes);
        QFETCH(QString, link);
        server_->set_route("/version.json", {status_code, body});
        Harness h(server_->base_url(), roots());
        if (manual) {
            // The argument tells whether the check is automatic, so false means the user asked for
            // it. The comparison below does not wait, so the line must change before the call
            // returns.
            h.updater->check_for_updates(false);
            // The request runs on its own thread; the line changes at once.
            QCOMPARE(h.status->text(), QStringLiteral("Checking for updates..."));
        } else {
            // The automatic check is started away from the GUI thread, so the updater has to carry
            // its label changes and boxes back to it. The thread holds h by reference, so h has to
            // stay alive until the call is done.
            std::thread([&h] { h.updater->check_for_updates(true); }).detach();
        }
        QTRY_COMPARE(h.status->text(), status);
        // Gives a late or unwanted box time to appear before the lists are compared. In the
        // "equal, automatic" row the label shows the expected text from the start, so the line
        // above can match before the answer has arrived.
        QTest::qWait(50);
        QCOMPARE(h.boxes, boxes);
        QCOMPARE(h.link->text(), link);
        // A non-empty link marks the rows with a newer version; just those ask the question,
        // colour the status line and store addresses.
        if (!link.isEmpty()) {
            QCOMPARE(h.questions,
                     QStringList{"Update Available|A new version of Vostrel is available "
                                 "(v1.4.0).\n\nWould you like to download and install the "
                                 "update now?"});
            QVERIFY(h.status->styleSheet().contains("#00a3ff"));
            // manifest_for() gives no addresses, so both of these are built from the server's
            // address and a default path.
            QCOMPARE(h.updater->latest_download_url, server_->base_url() + "/vostrel");
            QCOMPARE(h.updater->latest_installer_url, server_->base_url() + "/Vostrel_Setup.exe");
        } else {
            QVERIFY(h.questions.isEmpty());
        }
    }

    // A later check without news resets the line but keeps the link and the addresses.
    void announcement_stays() {
        server_->set_route("/version.json", {200, manifest_for("\"1.4.0\"")});
        Harness h(server_->base_url(), roots());
        h.updater->check_for_updates(false);
        // Waiting for the link makes sure the first check is finished before the route is changed
        // for the second one.
        QTRY_COMPARE(h.link->text(), QStringLiteral("Update Available (v1.4.0)"));
        server_->set_route("/version.json", {200, manifest_for("\"1.3.2\"")});
        h.updater->check_for_updates(false);
        // The line read "Update Available!" after the first check, so this match can come only
        // from the second one.
        QTRY_COMPARE(h.status->text(), QStringLiteral("Vostrel is up to date (v1.3.2)"));
        QCOMPARE(h.link->text(), QStringLiteral("Update Available (v1.4.0)"));
        QVERIFY(h.status->styleSheet().contains("#00a3ff"));
        QCOMPARE(h.updater->latest_download_url, server_->base_url() + "/vostrel");
    }

    void untrusted_certificate_is_refused() {
        server_->set_route("/version.json", {200, manifest_for("\"1.4.0\"")});
        // No extra roots: the chain ends in a CA that the updater does not know.
        Harness h(server_->base_url(), {});
        // The counter runs on across tests, so the count is compared with this starting value and
        // not with zero.
        const int before = server_->requests();
        h.updater->check_for_updates(false);
        QTRY_COMPARE(h.status->text(), QStringLiteral("Failed to check for updates."));
        // The box is waited for separately because the status line may change before it opens.
        QTRY_COMPARE(h.boxes.size(), 1);
        QVERIFY2(h.boxes[0].startsWith("Check Failed|Could not connect to update "
                                       "server.\n\nError: SSL handshake failed"),
                 qPrintable(h.boxes[0]));
        QCOMPARE(server_->requests(), before);  // no request went over the refused link
        QVERIFY(h.link->text().isEmpty());
    }

    void silent_server_times_out() {
        // The fourth value is never_answer: the connection and the request succeed and then
        // nothing follows, so only the timeout can end the check.
        server_->set_route("/version.json", {200, {}, true, true});
        // A short limit keeps the test well inside the five seconds a QTRY_ macro waits by
        // default, which the harness's usual 5000 ms would use up.
        Harness h(server_->base_url(), roots(), std::chrono::milliseconds(300));
        h.updater->check_for_updates(false);
        QTRY_COMPARE(h.status->text(), QStringLiteral("Failed to check for updates."));
        QTRY_COMPARE(h.boxes,
                     QStringList{"Check Failed|Could not connect to update server.\n\nError: "
                                 "the server did not answer within 300 ms"});
    }

    // "Yes" downloads on Windows and opens the download page elsewhere.
    void answer_yes_data() {
        QTest::addColumn<QString>("os");
        QTest::addColumn<bool>("dialog");
        QTest::newRow("Windows") << "Windows" << true;
        QTest::newRow("macOS") << "Darwin" << false;
        QTest::newRow("Linux") << "Linux" << false;
    }
    void answer_yes() {
        QFETCH(QString, os);
        QFETCH(bool, dialog);
        platform::ScopedHost host({.os_type = os.toStdString()});
        server_->set_route("/version.json", {200, kAddressManifest});
        Harness h(server_->base_url(), roots());
        h.answer = true;
        h.updater->check_for_updates(false);
        // Once the question is recorded, the lists are compared without another wait, so the "yes"
        // has to be acted on in the same event that asked.
        QTRY_COMPARE(h.questions.size(), 1);
        if (dialog) {
            QCOMPARE(h.dialogs, QStringList{"https://127.0.0.1:1/setup.exe"});
            QVERIFY(h.browsed.isEmpty());
        } else {
            QVERIFY(h.dialogs.isEmpty());
            QCOMPARE(h.browsed, QList<QUrl>{QUrl("https://dl.test/page")});
        }
        // Only "Darwin" takes mac_installer_url; Linux stores the other address although it opens
        // the page and not the installer.
        const QString installer =
            os == "Darwin" ? "https://127.0.0.1:1/mac.zip" : "https://127.0.0.1:1/setup.exe";
        QCOMPARE(h.updater->latest_installer_url, installer);

        // The header link does the same.
        h.dialogs.clear();
        h.browsed.clear();
        h.updater->open_update_page();
        if (dialog) {
            QCOMPARE(h.dialogs, QStringList{"https://127.0.0.1:1/setup.exe"});
        } else {
            QCOMPARE(h.browsed, QList<QUrl>{QUrl("https://dl.test/page")});
        }
    }

    // The whole Windows flow through the updater with a ZIP: the box first, the quit after it.
    void zip_on_windows_quits_after_the_box() {
        const QByteArray zip = testing::make_zip({{"Vostrel.app/Contents/x", "x"}});
        server_->set_route("/Vostrel_Setup.zip", {200, zip});
        // On Windows the link opens the download dialog, which this test needs; the archive itself
        // is still a ZIP and goes through the unpacking steps.
        platform::ScopedHost host({.os_type = "Windows"});
        Harness h(server_->base_url(), roots(), std::chrono::milliseconds(5000),
                  keys_.public_key());
        const QString url = server_->base_url() + "/Vostrel_Setup.zip";
        // No check has run, so the asset is filled in by hand. Its digest and signature belong to
        // the served archive and match the key given to the harness; otherwise the integrity check
        // would end the flow before the box.
        h.updater->latest_installer =
            UpdateAsset{url, testing::Ed25519Pair::sha256_hex(zip), keys_.sign(zip), std::nullopt};
        h.updater->latest_installer_url = url;
        h.updater->open_update_page();
        QCOMPARE(h.dialogs, QStringList{url});
        QCOMPARE(h.themes, QStringList{"dark"});  // the store's default
        QTRY_COMPARE(h.quits, 1);
        // The box stayed open for 300 ms with the event loop running and no quit came through; -1
        // here would mean that it never opened.
        QCOMPARE(h.quits_during_box, 0);
        QCOMPARE(h.boxes.size(), 1);
        QVERIFY2(h.boxes[0].startsWith("Update Downloaded|"), qPrintable(h.boxes[0]));

        // The dialog takes the theme stored when it opens.
        h.settings.set(engine::keys::theme, "light");
        // Nothing listens on port 1, so this download ends in the failure box. The count of quits
        // staying at 1 shows that a failed download leaves the program running.
        h.updater->download_and_install_update("https://127.0.0.1:1/none.exe");
        QCOMPARE(h.themes, (QStringList{"dark", "light"}));
        QTRY_COMPARE(h.boxes.size(), 2);
        QVERIFY2(h.boxes[1].startsWith("Download Failed|Failed to download update:\n"),
                 qPrintable(h.boxes[1]));
        QCOMPARE(h.quits, 1);
    }

    void link_before_any_announcement_opens_the_default_page() {
        for (const char* os : {"Windows", "Darwin", "Linux"}) {
            platform::ScopedHost host({.os_type = std::string(os)});
            // The server address ends in a slash and the expected page still has a single one, so
            // joining must not double it. No check runs here, so nothing connects to that host.
            Harness h("https://updates.example.test/", roots());
            h.updater->open_update_page();
            QCOMPARE(h.browsed, QList<QUrl>{QUrl("https://updates.example.test/vostrel")});
            // Even on Windows there is no dialog: without an announced installer there is nothing
            // to download, and the page opens instead.
            QVERIFY(h.dialogs.isEmpty());
        }
    }

    // The download with and without Content-Length, then the installer started.
    void download_data() {
        QTest::addColumn<bool>("content_length");
        QTest::addColumn<QString>("os");
        QTest::newRow("with length, Windows") << true << "Windows";
        QTest::newRow("without length, Windows") << false << "Windows";
        QTest::newRow("with length, Linux") << true << "Linux";
    }
    void download() {
        QFETCH(bool, content_length);
        QFETCH(QString, os);
        QByteArray body(3000000, '\0');
        for (int i = 0; i < body.size(); ++i) {
            // The i / 251 term shifts the pattern as it goes along, so a chunk that is lost,
            // repeated or out of order shows up when the file is compared; a plain repeating
            // pattern could hide it.
            body[i] = static_cast<char>(i * 7 + i / 251);
        }
        server_->set_route("/setup.exe", {200, body, content_length});
        QTemporaryDir temp;
        auto win32 = std::make_shared<platform::testing::FakeWin32>();
        Launches launches;
        platform::ScopedHost host(
            {.os_type = os.toStdString(), .process_launcher = launches.launcher(), .win32 = win32});
        SinkLog log;
        std::atomic<bool> cancelled{false};
        // Called directly, so the whole download runs on this thread and is over when the call
        // returns; none of the checks below has to wait.
        start_download(signed_request("/setup.exe", body, to_path(temp.path())), cancelled,
                       log.sink());

        QVERIFY2(log.failures.isEmpty(), qPrintable(log.failures.join("; ")));
        // The file name is fixed and not taken from the address: /setup.exe arrives as
        // Vostrel_Update.exe.
        const fs::path file = to_path(temp.filePath("Vostrel_Update.exe"));
        QCOMPARE(read_all(file), body);
        QCOMPARE(log.statuses.size(), 47);  // 45 full chunks, one short one, then the launch
        if (content_length) {
            // Percent and megabytes are rounded down. The first of 46 chunks is about 2.2% of
            // 3,000,000 bytes and shows 2%; the total is 2.86 times 1,048,576 and shows 2MB.
            QCOMPARE(log.statuses.first(), QStringLiteral("Downloading update: 2% (0MB / 2MB)"));
            QCOMPARE(log.progress.first(), 2);
            QCOMPARE(log.statuses[45], QStringLiteral("Downloading update: 100% (2MB / 2MB)"));
            QCOMPARE(log.progress.last(), 100);
        } else {
            QCOMPARE(log.statuses.first(), QStringLiteral("Downloading update: 0MB"));
            QCOMPARE(log.statuses[45], QStringLiteral("Downloading update: 2MB"));
            // Without a Content-Length there is no total to measure against, so the bar gets no
            // value and the status line counts megabytes only.
            QVERIFY(log.progress.isEmpty());
        }
        QCOMPARE(log.statuses.last(), QStringLiteral("Launching installer..."));
        // Windows opens the file through the system call that FakeWin32 records, while other
        // systems start it as a process with its path as the one argument. Each branch also checks
        // that the other way was left alone.
        if (os == "Windows") {
            QCOMPARE(win32->opened, std::vector<std::string>{file.string()});
            QCOMPARE(launches.count(), 0u);
        } else {
            QVERIFY(win32->opened.empty());
            QCOMPARE(launches.argv, (std::vector<std::vector<std::string>>{{file.string()}}));
        }
        QCOMPARE(log.quits, 1);
    }

    void cancel_mid_way() {
        server_->set_route("/setup.exe", {200, QByteArray(3000000, 'x')});
        QTemporaryDir temp;
        const fs::path file = to_path(temp.filePath("Vostrel_Update.exe"));
        auto win32 = std::make_shared<platform::testing::FakeWin32>();
        Launches launches;
        platform::ScopedHost host(
            {.os_type = "Windows", .process_launcher = launches.launcher(), .win32 = win32});
        SinkLog log;
        std::atomic<bool> cancelled{false};
        DownloadSink sink = log.sink();
        // Replaces the recording callback, so the flag is raised from inside the download, right
        // after its first report. That makes the moment of the cancel exact, with no timing
        // involved.
        sink.status = [&](const QString& t) {
            log.statuses << t;
            cancelled = true;  // the Cancel button, after the first chunk
        };
        start_download(
            signed_request("/setup.exe", QByteArray(3000000, 'x'), temp.path().toStdString()),
            cancelled, sink);
        // One status line means the flag is looked at before another chunk is reported. A cancel
        // is no failure, so neither a failure nor an information box follows.
        QCOMPARE(log.statuses, QStringList{"Downloading update: 2% (0MB / 2MB)"});
        QVERIFY(log.failures.isEmpty() && log.infos.isEmpty());
        QCOMPARE(log.quits, 0);
        // The first chunk was already written and stays on disk: a cancel stops the download but
        // does not delete the partial file.
        QCOMPARE(fs::file_size(file), static_cast<std::uintmax_t>(kDownloadChunk));
        QVERIFY(win32->opened.empty());
        QCOMPARE(launches.count(), 0u);
    }

    // Nothing that fails the integrity check is kept or started.
    void integrity_data() {
        // The first column picks the branch in integrity() that spoils the request; the second is
        // a part of the failure message that the spoiled field has to produce.
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("reason");
        QTest::newRow("wrong digest") << "digest"
                                      << "SHA-256 digest does not match";
        QTest::newRow("malformed digest") << "bad digest"
                                          << "digest is malformed";
        QTest::newRow("missing digest") << "no digest"
                                        << "gives no SHA-256 digest";
        QTest::newRow("wrong signature") << "signature"
                                         << "signature does not verify";
        // A foreign key and a foreign signature give the same message, since verification can tell
        // only that the two do not belong together.
        QTest::newRow("other key") << "key"
                                   << "signature does not verify";
        QTest::newRow("missing signature") << "no signature"
                                           << "gives no signature";
        QTest::newRow("malformed signature") << "bad signature"
                                             << "signature is malformed";
        QTest::newRow("no key built in") << "no key"
                                         << "no update signing key";
    }
    void integrity() {
        QFETCH(QString, change);
        QFETCH(QString, reason);
        const QByteArray body = "MZ installer bytes";
        server_->set_route("/setup.exe", {200, body});
        QTemporaryDir temp;
        // Starts out as a request that would pass, and a single field is spoiled below, so the
        // reason reported can be traced to that field.
        DownloadRequest r = signed_request("/setup.exe", body, to_path(temp.path()));
        testing::Ed25519Pair other;
        if (change == "digest") {
            // Well-formed but made from other bytes, so it passes the check of its form and fails
            // the comparison.
            r.sha256 = testing::Ed25519Pair::sha256_hex("something else");
        } else if (change == "bad digest") {
            // The length stays at 64 characters and only the first two stop being hex digits, so a
            // test of the length alone would not catch it.
            r.sha256 = "zz" + r.sha256.mid(2);
        } else if (change == "no digest") {
            r.sha256.clear();
        } else if (change == "signature") {
            // Signed with the right key over other data. The digest still matches, so the refusal
            // has to come from the signature.
            r.signature = keys_.sign("something else");
        } else if (change == "key") {
            r.public_key = other.public_key();
        } else if (change == "no signature") {
            r.signature.clear();
        } else if (change == "bad signature") {
            // Valid base64, but it decodes to 3 bytes where an Ed25519 signature has 64.
            r.signature = "AAAA";
        } else if (change == "no key") {
            r.public_key.clear();
        }
        auto win32 = std::make_shared<platform::testing::FakeWin32>();
        Launches launches;
        platform::ScopedHost host(
            {.os_type = "Windows", .process_launcher = launches.launcher(), .win32 = win32});
        SinkLog log;
        std::atomic<bool> cancelled{false};
        start_download(r, cancelled, log.sink());
        QCOMPARE(log.failures.size(), 1);
        QVERIFY2(log.failures[0].contains(reason), qPrintable(log.failures[0]));
        // The file was fully downloaded before the check, so its absence shows that it was deleted
        // after the refusal.
        QVERIFY(!fs::exists(to_path(temp.filePath("Vostrel_Update.exe"))));
        QVERIFY(win32->opened.empty());
        QCOMPARE(launches.count(), 0u);
        QCOMPARE(log.quits, 0);
        QVERIFY(!log.statuses.contains("Launching installer..."));
    }

    // The download stops at the size the manifest announces, or at the fixed bound.
    void download_is_bounded() {
        QTemporaryDir temp;
        const QByteArray body(300000, 'x');
        struct Case {
            qint64 max_bytes;
            bool content_length;
            bool fails;
        };
        // With a length the 300,000 bytes are announced up front; without one, only counting what
        // arrives can reveal that 200,000 is passed. The last case shows that a body without a
        // length is accepted under the general bound.
        for (const Case c : {Case{200000, true, true}, Case{200000, false, true},
                             Case{kMaxDownloadBytes, false, false}}) {
            server_->set_route("/big.exe", {200, body, c.content_length});
            DownloadRequest r = signed_request("/big.exe", body, to_path(temp.path()));
            r.max_bytes = c.max_bytes;
            auto win32 = std::make_shared<platform::testing::FakeWin32>();
            platform::ScopedHost host({.os_type = "Windows", .win32 = win32});
            SinkLog log;
            std::atomic<bool> cancelled{false};
            start_download(r, cancelled, log.sink());
            if (c.fails) {
                QCOMPARE(log.failures.size(), 1);
                QVERIFY2(log.failures[0].contains("bound of 200000 bytes"),
                         qPrintable(log.failures[0]));
                QVERIFY(win32->opened.empty());
            } else {
                QVERIFY2(log.failures.isEmpty(), qPrintable(log.failures.join(';')));
            }
        }
    }

    void refused_addresses() {
        QTemporaryDir temp;
        // One address is refused because it is plain HTTP; the other uses HTTPS but has no route,
        // so the server answers 404.
        for (const QString& url : {QStringLiteral("http://127.0.0.1:1/setup.exe"),
                                   server_->base_url() + "/missing.exe"}) {
            // Only the address is of interest here; it is replaced below, and the one-byte body
            // just fills in the digest and signature.
            DownloadRequest r = signed_request("/x", "x", to_path(temp.path()));
            r.download_url = url;
            SinkLog log;
            std::atomic<bool> cancelled{false};
            start_download(r, cancelled, log.sink());
            QCOMPARE(log.failures.size(), 1);
            QVERIFY(!fs::exists(to_path(temp.filePath("Vostrel_Update.exe"))));
        }
    }

    // Hostile archives: nothing lands outside the extraction folder and the download fails.
    void hostile_zip_data() {
        // The first two names are used directly as entry paths; the others are keywords that
        // hostile_zip() turns into entries.
        QTest::addColumn<QString>("case_name");
        QTest::addColumn<QString>("reason");
        QTest::newRow("dot dot") << "../x"
                                 << "outside the extraction folder";
        QTest::newRow("deeper dot dot") << "Vostrel.app/../../x"
                                        << "outside the extraction folder";
        QTest::newRow("absolute") << "/abs"
                                  << "outside the extraction folder";
        QTest::newRow("link out") << "link out"
                                  << "link that leads out";
        QTest::newRow("absolute link") << "absolute link"
                                       << "link that leads out";
        QTest::newRow("link up through a link") << "up through link"
                                                << "link that points upward";
        QTest::newRow("file through a link") << "through link"
                                             << "cannot be written";
        QTest::newRow("bomb") << "bomb"
                              << "unpack to more than";
        QTest::newRow("FIFO") << "fifo"
                              << "neither a file, a folder nor a link";
        QTest::newRow("too many entries") << "many"
                                          << "beyond 50 entries";
    }
    void hostile_zip() {
        QFETCH(QString, case_name);
        QFETCH(QString, reason);
        QTemporaryDir temp;
        const std::string outside = QDir(temp.path()).filePath("outside").toStdString();
        fs::create_directories(outside);
        // The download folder sits beside "outside" and not around it, so the two can be checked
        // separately.
        const fs::path work = to_path(temp.filePath("tmp"));
        fs::create_directories(work);
        // A harmless entry comes first, so unpacking is already under way when the hostile one is
        // met, and the clean-up checks below have something to find.
        std::vector<testing::ZipEntry> entries = {{"Vostrel.app/ok.txt", "fine"}};
        const std::string name = case_name.toStdString();
        if (name == "../x" || name == "Vostrel.app/../../x") {
            entries.push_back({name, "escaped"});
        } else if (name == "/abs") {
            // Points straight into the watched folder, so an extractor that obeyed absolute paths
            // would leave a file there.
            entries.push_back({outside + "/abs", "escaped"});
        } else if (name == "link out") {
            // From inside Vostrel.app the first ".." reaches the extraction folder and the second
            // its parent, so the link leads out. The next entry would then write through it.
            entries.push_back({"Vostrel.app/link", "", "../../outside"});
            entries.push_back({"Vostrel.app/link/x", "escaped"});
        } else if (name == "up through link") {
            // Each inside by its text; c through a/b lands above the extraction folder.
            entries.push_back({"a/b", "", ".."});
            // As text, a/b/.. is just a. On disk a/b is a link to the extraction folder, and ".."
            // from there is the folder above it, so comparing text is not enough.
            entries.push_back({"c", "", "a/b/.."});
        } else if (name == "absolute link") {
            entries.push_back({"Vostrel.app/link", "", outside});
        } else if (name == "through link") {
            // A link that stays inside, and a file written through it.
            entries.push_back({"Vostrel.app/inner", "", "."});
            // The target would be Vostrel.app/x, which is inside, yet it is refused: no entry may
            // be written through a link.
            entries.push_back({"Vostrel.app/inner/x", "through"});
        } else if (name == "many") {
            // 60 files and ok.txt make 61 entries against the limit of 50 set below.
            for (int i = 0; i < 60; ++i) {
                entries.push_back({"Vostrel.app/f" + std::to_string(i), "x"});
            }
        } else if (name == "bomb") {
            // 2,000,000 bytes unpacked against the limit of 1,000,000 set below.
            entries.push_back({"Vostrel.app/bomb.bin", std::string(2000000, '\0')});
        }
        // The writer makes no FIFO or device entries: that archive was made once, by another
        // ZIP writer (ok.txt, a FIFO "pipe" and a character device "disk" in Vostrel.app).
        const QByteArray zip =
            name == "fifo"
                ? read_all(fs::path(VOSTREL_FIXTURES_DIR) / "update" / "special_entries.zip")
                : testing::make_zip(entries);
        // A fixture that could not be read would come back empty; stopping here keeps that from
        // looking like a refused archive.
        QVERIFY(!zip.isEmpty());
        server_->set_route("/update.zip", {200, zip});
        // The digest and signature are made from the hostile archive itself, so the integrity
        // check passes and the failure has to come from the unpacking.
        DownloadRequest r = signed_request("/update.zip", zip, work);
        // Both limits are lowered so that small archives can break them. Only "bomb" goes over the
        // first and only "many" over the second, so the other rows fail for their own reason.
        r.limits.max_total_bytes = 1000000;
        r.limits.max_entries = 50;
        Launches launches;
        platform::ScopedHost host({.os_type = "Darwin", .process_launcher = launches.launcher()});
        SinkLog log;
        std::atomic<bool> cancelled{false};
        start_download(r, cancelled, log.sink());
        QCOMPARE(log.failures.size(), 1);
        QVERIFY2(log.failures[0].contains(reason), qPrintable(log.failures[0]));
        QVERIFY(fs::is_empty(outside));
        QVERIFY(!fs::exists(to_path(temp.filePath("x"))));
        // Neither the half-unpacked folder nor the archive may remain, even though the archive was
        // correctly signed.
        QVERIFY(!fs::exists(work / "Vostrel_Extracted"));
        QVERIFY(!fs::exists(work / "Vostrel_Update.zip"));
        QCOMPARE(log.quits, 0);
        QCOMPARE(launches.count(), 0u);
    }

    // A sound archive: the "Update Downloaded" box without a running bundle, the swap script
    // started when the program runs from one.
    void good_zip_data() {
        QTest::addColumn<bool>("bundled");
        QTest::newRow("no running bundle") << false;
        QTest::newRow("running from a bundle") << true;
    }
    void good_zip() {
        QFETCH(bool, bundled);
        QTemporaryDir temp;
        const fs::path work = to_path(temp.path());
        // One entry of each kind: a folder, an executable with mode 0755 and a relative link from
        // Contents/Current to its neighbour MacOS.
        const QByteArray zip = testing::make_zip({
            {"Vostrel.app/", "", "", true},
            {"Vostrel.app/Contents/MacOS/Vostrel", "#!/bin/sh\n", "", false, 0755},
            {"Vostrel.app/Contents/Current", "", "MacOS"},
        });
        server_->set_route("/update.zip", {200, zip});
        // Left over from an earlier update.
        fs::create_directories(work / "Vostrel_Extracted" / "stale");
        DownloadRequest r = signed_request("/update.zip", zip, work);
        // This bundle is never created on disk; the updater has to find it from the path of the
        // executable alone.
        const fs::path app = work / "Applications" / "Vostrel.app";
        if (bundled) {
            r.running_executable = app / "Contents" / "MacOS" / "Vostrel";
        }
        Launches launches;
        // The host says Windows and the archive is still unpacked, so the kind of file decides the
        // steps and not the system.
        platform::ScopedHost host({.os_type = "Windows", .process_launcher = launches.launcher()});
        SinkLog log;
        std::atomic<bool> cancelled{false};
        start_download(r, cancelled, log.sink());
        QVERIFY2(log.failures.isEmpty(), qPrintable(log.failures.join("; ")));
        const fs::path extracted = work / "Vostrel_Extracted" / "Vostrel.app";
        // The old folder has to be emptied before unpacking; otherwise files from an earlier
        // update would mix with the new bundle.
        QVERIFY(!fs::exists(work / "Vostrel_Extracted" / "stale"));
        QCOMPARE(read_all(extracted / "Contents" / "MacOS" / "Vostrel"), QByteArray("#!/bin/sh\n"));
        // The mode stored in the ZIP has to survive, or the new program could not be started.
        QVERIFY((fs::status(extracted / "Contents/MacOS/Vostrel").permissions() &
                 fs::perms::owner_exec) != fs::perms::none);
        // Reads the link's own text: the target must stay relative, so that the bundle still works
        // after it is copied elsewhere.
        QCOMPARE(fs::read_symlink(extracted / "Contents" / "Current"), fs::path("MacOS"));
        const QStringList steps = bundled
                                      ? QStringList{"Extracting update...", "Installing update..."}
                                      : QStringList{"Extracting update..."};
        // Only the end of the list is compared, since the progress lines before it depend on the
        // download.
        QCOMPARE(log.statuses.mid(log.statuses.size() - steps.size()), steps);
        if (bundled) {
            QVERIFY(log.infos.isEmpty());
            const fs::path script = work / "update_mac.sh";
            QCOMPARE(launches.argv,
                     (std::vector<std::vector<std::string>>{{"/bin/bash", script.string()}}));
            QCOMPARE(fs::status(script).permissions() & fs::perms::all, fs::perms(0755));
            // This pins down which two paths go into the script and in which order: running bundle
            // first, unpacked one second. What the script does with them is tested in
            // swap_script_runs.
            QCOMPARE(read_all(script),
                     QByteArray::fromStdString(swap_script(app.string(), extracted.string())));
        } else {
            QCOMPARE(log.infos,
                     QStringList{"Update Downloaded|The update has been downloaded and extracted "
                                 "to:\n" +
                                 QString::fromStdString(extracted.string())});
            QCOMPARE(launches.count(), 0u);
        }
        // The program quits in both rows, after the box as well as after the script has been
        // started.
        QCOMPARE(log.quits, 1);
    }

    void running_bundle_data() {
        QTest::addColumn<QString>("executable");
        QTest::addColumn<QString>("bundle");
        QTest::newRow("in a bundle") << "/Applications/Vostrel.app/Contents/MacOS/Vostrel"
                                     << "/Applications/Vostrel.app";
        // The search climbs from the executable and stops at the first folder ending in .app, so
        // it yields Inner.app and not Outer.app.
        QTest::newRow("nearest bundle") << "/A/Outer.app/Inner.app/Contents/MacOS/x"
                                        << "/A/Outer.app/Inner.app";
        QTest::newRow("no bundle") << "/usr/local/bin/vostrel"
                                   << "";
        QTest::newRow("root is not searched") << "/"
                                              << "";
        // "x.apps" contains ".app" but does not end in it, so matching part of a name would be
        // wrong.
        QTest::newRow(".app in a middle name only") << "/opt/x.apps/vostrel"
                                                    << "";
    }
    void running_bundle() {
        QFETCH(QString, executable);
        QFETCH(QString, bundle);
        // Nothing found is turned into an empty text, so that it fits the same column as the
        // paths.
        const auto found = find_running_bundle(to_path(executable));
        QCOMPARE(found ? QString::fromStdString(found->string()) : QString(), bundle);
    }

    // The script run by bash for real, with hostile bundle paths and a stand-in for open.
    void swap_script_runs_data() {
        QTest::addColumn<QString>("folder");
        QTest::newRow("spaces") << "My Apps/Vostrel Pro";
        QTest::newRow("quotes") << "it's \"quoted\"";
        // If bash expanded the path, a file PWNED would appear; the scan at the end of
        // swap_script_runs looks for it. The backquote and newline rows set the same trap in other
        // forms.
        QTest::newRow("command substitution") << "$(touch PWNED)";
        QTest::newRow("backquotes") << "`touch PWNED`";
        QTest::newRow("newline") << "two\nlines; touch PWNED";
        // Without quotes the space would split the path in two and the star would be expanded
        // against file names.
        QTest::newRow("dash and glob") << "-rf *";
    }
    void swap_script_runs() {
        QFETCH(QString, folder);
        QTemporaryDir temp;
        const fs::path root = to_path(temp.path());
        const fs::path apps = root / folder.toStdString();
        const fs::path running = apps / "Vostrel.app";
        fs::create_directories(running / "Contents");
        // A marker that only the running bundle has. It must be gone afterwards, which shows that
        // the bundle was replaced and not merged with the new one.
        QFile(QString::fromStdString((running / "Contents" / "old").string()))
            .open(QIODevice::WriteOnly);
        fs::create_directories(apps / "Other.app");  // a neighbour that must stay
        const fs::path fresh = root / "Vostrel_Extracted" / "Vostrel.app";
        fs::create_directories(fresh / "Contents");
        {
            QFile f(QString::fromStdString((fresh / "Contents" / "new").string()));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("new");
        }
        const fs::path bin = root / "bin";
        fs::create_directories(bin);
        const fs::path opened = root / "opened.txt";
        // A replacement for the "open" command that writes its arguments to a file instead of
        // launching anything. write_swap_script is used here because it also makes the file
        // executable.
        write_swap_script(bin / "open", "#!/bin/bash\nprintf '%s' \"$*\" > " +
                                            shell_quote(opened.string()) + "\n");
        const fs::path script = root / "update_mac.sh";
        write_swap_script(script, swap_script(running.string(), fresh.string()));

        QProcess bash;
        // A relative "touch PWNED" would land in this folder, which the scan below covers.
        bash.setWorkingDirectory(temp.path());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The folder with the replacement comes first, so it is found before any real "open"; the
        // rest of PATH stays so that the script's other commands still work.
        env.insert("PATH", QString::fromStdString(bin.string()) + ":" + env.value("PATH"));
        bash.setProcessEnvironment(env);
        // Started the same way the updater does it: bash with the script's path as its single
        // argument.
        bash.start("/bin/bash", {QString::fromStdString(script.string())});
        QVERIFY(bash.waitForFinished(20000));
        QCOMPARE(bash.exitCode(), 0);

        QVERIFY(!fs::exists(running / "Contents" / "old"));
        QCOMPARE(read_all(running / "Contents" / "new"), QByteArray("new"));
        QVERIFY(fs::exists(apps / "Other.app"));
        QVERIFY(fs::exists(fresh / "Contents" / "new"));  // the copy leaves the source
        // The path has to arrive whole and unchanged, with its quotes or newline. printf '%s' adds
        // no line end, so the texts can be compared directly.
        QCOMPARE(read_all(opened), QByteArray::fromStdString(running.string()));
        // Nothing in the path ran as a command.
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            // Compares the full file name, because some of the test folders contain the word PWNED
            // in their own names.
            QVERIFY2(entry.path().filename() != "PWNED", entry.path().string().c_str());
        }
        QVERIFY(!fs::exists(fs::current_path() / "PWNED"));
    }

    void dialog_layout_data() {
        QTest::addColumn<QString>("theme");
        QTest::addColumn<QString>("background");
        QTest::addColumn<QString>("button_style");
        QTest::newRow("dark") << "dark"
                              << "#2d2d2d" << kStopButton;
        // In the light theme the Cancel button keeps its default look, so its style text is empty.
        QTest::newRow("light") << "light"
                               << "#f0f0f0" << QString();
    }
    void dialog_layout() {
        QFETCH(QString, theme);
        QFETCH(QString, background);
        QFETCH(QString, button_style);
        QWidget parent;
        DownloadRequest r;
        r.download_url = "https://127.0.0.1:1/setup.exe";
        DownloadDialogHost host;
        // Drops whatever is posted, and the thread body below is never run, so the dialog stays in
        // its opening state while it is measured.
        host.post = [](std::function<void()>) {};
        bool started = false;
        host.start_thread = [&](std::function<void()>) { started = true; };
        UpdateDownloadDialog dialog(&parent, theme, r, host);
        QVERIFY(started);
        QVERIFY(dialog.isVisible());
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Downloading Update"));
        QCOMPARE(dialog.size(), QSize(450, 180));
        // Equal minimum and maximum sizes mean that the user cannot resize the dialog.
        QCOMPARE(dialog.minimumSize(), dialog.maximumSize());
        QCOMPARE(dialog.windowModality(), Qt::ApplicationModal);
        QCOMPARE(dialog.palette().color(QPalette::Window), QColor(background));
        QCOMPARE(dialog.lbl_status->text(), QStringLiteral("Connecting to update server..."));
        QCOMPARE(dialog.lbl_status->font().pointSize(), 11);
        QCOMPARE(dialog.progress->maximum(), 100);
        QCOMPARE(dialog.progress->height(), 15);
        QCOMPARE(dialog.progress->width(), 450 - 40);
        QCOMPARE(button_style_of(dialog.btn_cancel), button_style);
        // Centred on the full screen, with half of 450 and half of 180 taken off: on a screen of
        // 1920 by 1080 that puts the corner at 735, 450.
        const QRect screen = dialog.screen()->geometry();
        QCOMPARE(dialog.x(), screen.width() / 2 - 225);
        QCOMPARE(dialog.y(), screen.height() / 2 - 90);

        // The button raises the shared flag and closes the dialog; closing by the frame, tested
        // next, leaves the flag alone.
        dialog.btn_cancel->click();
        QVERIFY(dialog.cancelled->load());
        QVERIFY(!dialog.isVisible());
    }

    // Closing by the frame does not cancel: the download goes on unseen and the installer
    // starts. Progress for the closed dialog is dropped.
    void frame_close_goes_on() {
        const QByteArray body(200000, 'i');
        server_->set_route("/setup.exe", {200, body});
        QTemporaryDir temp;
        Launches launches;
        platform::ScopedHost host({.os_type = "Linux", .process_launcher = launches.launcher()});
        QObject context;
        WindowRelay relay(&context);
        DownloadDialogHost dialog_host;
        dialog_host.post = relay.poster();
        QStringList boxes;
        int quits = 0;
        dialog_host.show_failure = [&](const QString& e) { boxes << e; };
        dialog_host.show_info = [&](const QString& t, const QString&) { boxes << t; };
        dialog_host.quit = [&] { ++quits; };
        std::function<void()> body_fn;
        // Keeps the body instead of running it, so the dialog can be closed before the download
        // begins and each report arrives after the close.
        dialog_host.start_thread = [&](std::function<void()> fn) { body_fn = std::move(fn); };
        QWidget parent;
        UpdateDownloadDialog dialog(
            &parent, "dark", signed_request("/setup.exe", body, to_path(temp.path())), dialog_host);
        dialog.close();
        // std::thread works on its own copy of body_fn.
        std::thread(body_fn).detach();
        // The wait also runs the event loop, through which the relay can bring calls from the
        // download thread over to this one.
        QTRY_COMPARE(quits, 1);
        QCOMPARE(launches.count(), 1u);
        QVERIFY(boxes.isEmpty());
        // Both widgets still show their opening state although the whole body was downloaded, so
        // the reports for the closed dialog were dropped.
        QCOMPARE(dialog.lbl_status->text(), QStringLiteral("Connecting to update server..."));
        QCOMPARE(dialog.progress->value(), 0);
        QVERIFY(!dialog.cancelled->load());
    }

    // A failure after a cancel shows nothing; one without shows the box and closes the dialog.
    void failure_box() {
        // "tampered" has as many bytes as the "original" signed for below, so the size gives
        // nothing away and the digest has to catch it.
        server_->set_route("/setup.exe", {200, "tampered"});
        QTemporaryDir temp;
        for (bool cancel : {false, true}) {
            QObject context;
            WindowRelay relay(&context);
            DownloadDialogHost dialog_host;
            dialog_host.post = relay.poster();
            QStringList boxes;
            dialog_host.show_failure = [&](const QString& e) { boxes << e; };
            dialog_host.quit = [] {};
            std::function<void()> body_fn;
            dialog_host.start_thread = [&](std::function<void()> fn) { body_fn = std::move(fn); };
            QWidget parent;
            DownloadRequest r = signed_request("/setup.exe", "original", to_path(temp.path()));
            UpdateDownloadDialog dialog(&parent, "light", r, dialog_host);
            // In the second round the flag is already up when the body starts, and the box has to
            // stay away.
            if (cancel) {
                // Cancelled after the transfer, during the check: still silent.
                dialog.cancelled->store(true);
            }
            // Runs on this thread, so the download is over when it returns; the wait after it lets
            // the event loop deliver anything still queued.
            body_fn();
            QTest::qWait(100);
            if (cancel) {
                QVERIFY(boxes.isEmpty());
            } else {
                QCOMPARE(boxes.size(), 1);
                QVERIFY(boxes[0].contains("SHA-256"));
                QVERIFY(!dialog.isVisible());
            }
        }
    }

    // The main window routes the Settings button and the header link to the updater.
    void main_window_wiring() {
        server_->set_route("/version.json", {200, manifest_for("\"9.0\"")});
        QTemporaryDir dir;
        engine::SettingsManager settings(to_path(dir.filePath("settings.json")));
        settings.set("target_drives", engine::Json{{"SD", {"/x"}}});
        // With the automatic check off, the button click is the only thing that starts one, so
        // exactly one question is expected.
        settings.set("auto_update_check", false);
        settings.set(engine::keys::update_server, server_->base_url().toStdString());
        QStringList questions;
        GuiHooks hooks;
        // The window fills in the updater's host itself; this hook is where the test adds its CA
        // and replaces the question box, which would otherwise wait for a user.
        hooks.configure_updater = [&](UpdaterHost& host) {
            host.https.extra_roots = roots();
            host.hooks.confirm = [&](QWidget*, const QString& title, const QString&) {
                questions << title;
                return false;
            };
        };
        QMainWindow root;
        VostrelGUI gui(&root, settings, hooks);
        QVERIFY(gui.settings_page()->lbl_update_status() != nullptr);
        // A starting value in case the loop finds no match: the click then lands on another button
        // and the status check below fails, instead of a null pointer being used.
        auto* button = root.findChild<QPushButton*>();
        for (auto* b : root.findChildren<QPushButton*>()) {
            if (b->text() == "Check for Updates") {
                button = b;
            }
        }
        button->click();
        // Compared without waiting, so the click has to reach the updater and change the line
        // directly.
        QCOMPARE(gui.settings_page()->lbl_update_status()->text(),
                 QStringLiteral("Checking for updates..."));
        QTRY_COMPARE(gui.settings_page()->lbl_update_status()->text(),
                     QStringLiteral("Update Available! (v9.0)"));
        QCOMPARE(gui.lbl_update_link()->text(), QStringLiteral("Update Available (v9.0)"));
        QCOMPARE(questions, QStringList{"Update Available"});
    }

  private:
    // Inside dialog_layout the fetched variable button_style hides the function of that name, so
    // the function is called through this wrapper.
    static QString button_style_of(const QPushButton* b) { return button_style(b); }
};

// Creates the application object that the widgets need and runs the slots. The .moc include after
// it is required because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(UpdaterTest)
#include "updater_test.moc"
