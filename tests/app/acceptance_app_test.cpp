// Acceptance checks of the desktop side: the review screens tool and the completion chime.
#include <QColor>
#include <QDir>
#include <QImage>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include "app/chime.h"
#include "platform/host_seam.h"
#include "platform/log.h"

namespace vlog = vostrel::log;
using vostrel::app::chime_command;
using vostrel::app::play_system_chime;

namespace {

// Distinct colours in a coarse grid over the image: a blank or single-colour capture has 1.
int colour_count(const QImage& image) {
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); y += 7) {
        for (int x = 0; x < image.width(); x += 7) {
            colours.insert(image.pixel(x, y));
        }
    }
    return static_cast<int>(colours.size());
}

}  // namespace

class AcceptanceAppTest : public QObject {
    Q_OBJECT

  private slots:
    void screens_tool_saves_every_page_and_dialog_in_both_themes();
    void chime_on_macos_is_afplay_with_the_glass_sound();
    void chime_without_a_player_is_silent();
};

void AcceptanceAppTest::screens_tool_saves_every_page_and_dialog_in_both_themes() {
    QTemporaryDir out;
    QProcess tool;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    tool.setProcessEnvironment(env);
    tool.setWorkingDirectory(out.path());
    tool.start(QStringLiteral(VOSTREL_SCREENS_EXE), {QDir(out.path()).filePath("shots")});
    QVERIFY(tool.waitForStarted());
    QVERIFY2(tool.waitForFinished(120000), "screens tool did not finish");
    QCOMPARE(tool.exitStatus(), QProcess::NormalExit);
    QVERIFY2(tool.exitCode() == 0, tool.readAllStandardError().constData());

    const QDir shots(QDir(out.path()).filePath("shots"));
    QImage dark_dashboard;
    QImage light_dashboard;
    for (const char* theme : {"dark", "light"}) {
        for (const char* page : {"dashboard", "reports", "atlas", "settings", "drive_dialog",
                                 "extension_dialog", "dashboard_monitoring"}) {
            const QString name = QStringLiteral("%1_%2.png").arg(page, theme);
            const QImage image(shots.filePath(name));
            QVERIFY2(!image.isNull(), qPrintable(name));
            QVERIFY2(image.width() >= 400 && image.height() >= 300, qPrintable(name));
            // A real capture: header, tabs, buttons and text give many colours.
            QVERIFY2(colour_count(image) > 8, qPrintable(name));
            if (QLatin1String(page) == QLatin1String("dashboard")) {
                (QLatin1String(theme) == QLatin1String("dark") ? dark_dashboard : light_dashboard) =
                    image;
            }
        }
    }
    // The two themes differ in their background: the dark one is darker.
    const QColor dark_bg =
        dark_dashboard.pixelColor(dark_dashboard.width() - 5, dark_dashboard.height() - 5);
    const QColor light_bg =
        light_dashboard.pixelColor(light_dashboard.width() - 5, light_dashboard.height() - 5);
    QVERIFY2(dark_bg.lightness() < light_bg.lightness(),
             qPrintable(dark_bg.name() + " vs " + light_bg.name()));
}

void AcceptanceAppTest::chime_on_macos_is_afplay_with_the_glass_sound() {
    const auto command = chime_command(QStringLiteral("Darwin"));
    QVERIFY(command.has_value());
    QCOMPARE(command->program, QStringLiteral("afplay"));
    QCOMPARE(command->arguments, QStringList{"/System/Library/Sounds/Glass.aiff"});
}

void AcceptanceAppTest::chime_without_a_player_is_silent() {
    QTemporaryDir empty;
    const QByteArray old_path = qgetenv("PATH");
    qputenv("PATH", empty.path().toLocal8Bit());
    const auto command = chime_command(QStringLiteral("Linux"));
    {
        vostrel::platform::ScopedHost host({.os_type = "Linux"});
        vlog::Capture capture;
        play_system_chime();
        // Nothing at the default level: a missing player is not the user's concern.
        for (const auto& record : capture.records()) {
            QVERIFY2(record.level == vlog::Level::Debug, record.message.c_str());
        }
    }
    qputenv("PATH", old_path);
    QVERIFY(!command.has_value());
}

QTEST_MAIN(AcceptanceAppTest)
#include "acceptance_app_test.moc"
