/*
 * Drives the setup wizard as a user would, finding widgets by object name or caption, clicking
 * them and watching the screens change. The host handed to each window records folder picks, error
 * boxes, launches and printed lines instead of performing them, and the profile folders point into
 * a temporary folder. The install job works outside the GUI thread, so the tests use the QTRY
 * macros to let events run until its results arrive. HeldFiles can stop the job at one step while
 * the window is examined. Qt Test calls init before each test function and cleanup after it, which
 * renews the shared state.
 */
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <atomic>
#include <thread>

#include "platform/host_seam.h"
#include "platform/platform_utils.h"
#include "setup/install_paths.h"
#include "setup/vostrel_installer.h"
#include "tests/platform/test_support.h"
#include "tests/setup/setup_test_support.h"

using namespace vostrel;
using setup::testing::FakeRegistry;
using setup::testing::read_file;
using setup::testing::write_file;
namespace fs = std::filesystem;

namespace {

// Holds the job at its assets step until released.
class HeldFiles : public setup::InstallFiles {
  public:
    // Set by the test and read by the job's thread, hence atomic. It starts as true, so only tests
    // that clear it before clicking Install Now hold the job.
    std::atomic<bool> released{true};
    void replace_tree(const fs::path& from, const fs::path& to) override {
        // Waits before copying, so the window already shows this step while no asset is in place.
        // A test that clears released has to set it again, or the job never gets past this loop.
        while (!released) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        InstallFiles::replace_tree(from, to);
    }
};

QString qs(const fs::path& p) {
    return QString::fromStdString(platform::path_to_utf8(p));
}

}  // namespace

class InstallerWindowTest : public QObject {
    Q_OBJECT

  private:
    // Qt Test uses one object for all the test functions, so what belongs to a single test sits
    // behind pointers that init fills anew.
    std::unique_ptr<platform::testing::TempDir> tmp;
    std::unique_ptr<platform::ScopedHost> scoped;
    // Shared with the window through host(), so a test can set values or an error beforehand and
    // read afterwards what the job wrote.
    std::shared_ptr<FakeRegistry> registry;
    std::shared_ptr<HeldFiles> files;
    QStringList picked_starts;
    // What the folder picker returns; empty text stands for a dialog the user dismissed.
    QString picker_answer;
    QStringList boxes;
    QStringList launches;
    std::vector<std::string> printed;

    // Needs init to have run, as it reads tmp, registry and files. The lambdas keep a pointer to
    // this object, and the recorders join their arguments with '|' so that one string comparison
    // covers both.
    setup::InstallerHost host() {
        setup::InstallerHost h;
        h.resource_dir = tmp->path() / "payload";
        h.registry = registry;
        h.files = files;
        h.pick_folder = [this](QWidget*, const QString& title, const QString& start) {
            picked_starts << title + "|" + start;
            return picker_answer;
        };
        h.error_box = [this](QWidget*, const QString& title, const QString& text) {
            boxes << title + "|" + text;
        };
        h.launch = [this](const QString& program, const QString& dir) {
            launches << program + "|" + dir;
        };
        h.print = [this](const std::string& line) { printed.push_back(line); };
        return h;
    }

    // The same path is given to the program as USERPROFILE in init, which is why default_dir()
    // matches what the window offers.
    fs::path profile() const { return tmp->path() / "Users" / "me"; }
    QString default_dir() const {
        return qs(profile()) + QDir::toNativeSeparators("/AppData/Local/Programs/Vostrel");
    }

    // Returns the first button whose caption matches exactly, or nullptr. Tests also use the null
    // result as proof that a button has gone from the screen.
    static QPushButton* button(QWidget& w, const QString& text) {
        for (auto* b : w.findChildren<QPushButton*>()) {
            if (b->text() == text) {
                return b;
            }
        }
        return nullptr;
    }

  private slots:
    void init() {
        tmp = std::make_unique<platform::testing::TempDir>();
        write_file(tmp->path() / "payload" / "Vostrel.exe", "MZ");
        write_file(tmp->path() / "payload" / "vostrel-probe.exe", "MZ reader");
        write_file(tmp->path() / "payload" / "assets" / "logo.png", "art");
        registry = std::make_shared<FakeRegistry>();
        files = std::make_shared<HeldFiles>();
        picked_starts.clear();
        boxes.clear();
        launches.clear();
        printed.clear();
        // Comes after tmp, whose path goes into the variables. The process runner returns a result
        // at once and starts nothing, so the ticked shortcut boxes lead to no real child process.
        scoped = std::make_unique<platform::ScopedHost>(platform::HostOverrides{
            .environment = {{"USERPROFILE", platform::path_to_utf8(profile())},
                            {"APPDATA", platform::path_to_utf8(profile() / "AppData")}},
            .process_runner = [](const platform::ProcessRequest&) {
                return platform::ProcessResult{0, "", ""};
            }});
    }
    // Runs even when the test function failed. The overrides go first, because their paths point
    // into the folder that tmp then removes.
    void cleanup() {
        scoped.reset();
        tmp.reset();
    }

    void window_is_fixed_with_its_title() {
        setup::VostrelInstaller w(host());
        w.show();
        QCOMPARE(w.windowTitle(), QStringLiteral("Vostrel Setup Wizard"));
        QCOMPARE(w.size(), QSize(520, 400));
        // Equal minimum and maximum sizes are what keep the user from resizing the window; the
        // current size alone would not show that.
        QCOMPARE(w.minimumSize(), QSize(520, 400));
        QCOMPARE(w.maximumSize(), QSize(520, 400));
        QCOMPARE(w.findChild<QWidget*>("header")->height(), 90);
    }

    void earlier_install_is_offered_while_its_folder_exists() {
        const fs::path earlier = tmp->path() / "Apps" / "Vostrel";
        fs::create_directories(earlier);
        struct Case {
            std::optional<std::string> location;
            QString expected;
        };
        const Case cases[] = {
            {platform::path_to_utf8(earlier), qs(earlier)},
            {platform::path_to_utf8(tmp->path() / "deleted"), default_dir()},
            {std::string(), default_dir()},
            {std::nullopt, default_dir()},
        };
        for (const auto& c : cases) {
            // All the windows in this loop share one registry, so it is emptied for the nullopt
            // case to mean that there is no value.
            registry->values.clear();
            if (c.location) {
                registry->values["InstallLocation"] = {platform::RegistryValue::Type::string,
                                                       *c.location, 0};
            }
            // A new window for each case, since the location is looked up during construction. The
            // field is filled without the window being shown.
            setup::VostrelInstaller w(host());
            QCOMPARE(w.findChild<QLineEdit*>("folder")->text(), c.expected);
        }
    }

    void shortcut_boxes_start_ticked() {
        setup::VostrelInstaller w(host());
        const auto boxes_found = w.findChildren<QCheckBox*>();
        // The count is checked first, because the loop would also pass on an empty list.
        QCOMPARE(boxes_found.size(), 2);
        for (auto* box : boxes_found) {
            QVERIFY(box->isChecked());
        }
    }

    void browse_puts_the_normalised_folder_into_the_field() {
        setup::VostrelInstaller w(host());
        auto* field = w.findChild<QLineEdit*>("folder");
#ifdef _WIN32
        picker_answer = QStringLiteral("D:/Tools//Vostrel/./");
        const QString expected = QStringLiteral("D:\\Tools\\Vostrel");
#else
        picker_answer = QStringLiteral("/opt//tools/./Vostrel/");
        const QString expected = QStringLiteral("/opt/tools/Vostrel");
#endif
        button(w, "Browse...")->click();
        // The picker has to open at the folder on offer, here the default one.
        QCOMPARE(picked_starts, QStringList{"Select Install Folder|" + default_dir()});
        QCOMPARE(field->text(), expected);
        // A dismissed dialog leaves the field as it was. Were the empty answer normalised like a
        // real one, the field would change to a single dot.
        picker_answer.clear();
        button(w, "Browse...")->click();
        QCOMPARE(field->text(), expected);
    }

    void a_folder_of_the_users_files_is_refused_on_the_welcome_screen() {
        write_file(profile() / "Documents" / "thesis.docx", "years of work");
        setup::VostrelInstaller w(host());
        // Needed for the isVisible check below: a child widget counts as visible only while its
        // window is shown.
        w.show();
        w.findChild<QLineEdit*>("folder")->setText(qs(profile() / "Documents"));
        button(w, "Install Now")->click();
        auto* problem = w.findChild<QLabel*>("folder_problem");
        QVERIFY(problem->isVisible());
        QVERIFY(problem->text().startsWith("This folder already holds other files,"));
        QVERIFY(button(w, "Install Now")->isEnabled());
        // No progress bar means that the wizard is still on the welcome screen, where the user can
        // choose another folder.
        QVERIFY(!w.findChild<QProgressBar*>());
        // Lets events run for a moment, so a job started by mistake would have time to leave its
        // uninstall.bat.
        QTest::qWait(50);
        QVERIFY(!fs::exists(profile() / "Documents" / "uninstall.bat"));
    }

    void install_runs_through_progress_to_the_finished_screen() {
        // Cleared before the click; otherwise the job could pass the assets step before the window
        // is examined.
        files->released = false;
        setup::VostrelInstaller w(host());
        w.show();
        button(w, "Install Now")->click();
        // Progress screen: the field is gone, Cancel and the disabled Install Now stay.
        QTRY_VERIFY(!w.findChild<QLineEdit*>("folder"));
        QVERIFY(button(w, "Cancel")->isEnabled());
        QVERIFY(!button(w, "Install Now")->isEnabled());
        // Looked up only now, since the label belongs to the progress screen that has just
        // replaced the welcome screen.
        auto* label = w.findChild<QLabel*>("progress_label");
        QTRY_COMPARE(label->text(), QStringLiteral("Copying system asset resources..."));
        // The job is held at this step, so the value stays at 50 and can be compared without
        // waiting.
        QCOMPARE(w.findChild<QProgressBar*>()->value(), 50);
        files->released = true;
        QTRY_VERIFY(w.findChild<QLabel*>("finished_title"));
        QVERIFY(!button(w, "Cancel"));
        QCOMPARE(read_file(profile() / "AppData/Local/Programs/Vostrel/Vostrel.exe"), "MZ");
        QCOMPARE(read_file(profile() / "AppData/Local/Programs/Vostrel/vostrel-probe.exe"),
                 "MZ reader");
        QCOMPARE(registry->values["InstallLocation"].text, default_dir().toStdString());

        // The two shortcut boxes went away with the welcome screen, so a search without a name
        // finds the launch box.
        auto* launch = w.findChild<QCheckBox*>();
        QVERIFY(launch->isChecked());
        button(w, "Finish")->click();
        // The recorder's '|' is inside the converted text, where only slashes change. On Windows
        // this gives the default folder with \Vostrel.exe, the bar, and the default folder again
        // as the working folder.
        QCOMPARE(launches, QStringList{default_dir() + QDir::toNativeSeparators("/Vostrel.exe|") +
                                       default_dir()});
        QVERIFY(!w.isVisible());
    }

    void finish_without_launch_starts_nothing() {
        setup::VostrelInstaller w(host());
        w.show();
        button(w, "Install Now")->click();
        QTRY_VERIFY(w.findChild<QLabel*>("finished_title"));
        w.findChild<QCheckBox*>()->setChecked(false);
        button(w, "Finish")->click();
        QVERIFY(launches.isEmpty());
        QVERIFY(!w.isVisible());
    }

    void failure_shows_the_error_box_and_closes() {
        // Takes the executable out of the payload, so the job meets a real failure and its own
        // message reaches the error box.
        fs::remove(tmp->path() / "payload" / "Vostrel.exe");
        setup::VostrelInstaller w(host());
        w.show();
        button(w, "Install Now")->click();
        // The box is only recorded, so no modal dialog blocks the test. The window closes after
        // that, which is why it is waited for separately.
        QTRY_COMPARE(boxes.size(), 1);
        QVERIFY(boxes[0].startsWith(
            "Setup Error|Installation failed: The setup's copy of Vostrel.exe is missing: "));
        QTRY_VERIFY(!w.isVisible());
    }

    void registry_failure_is_printed_and_the_wizard_finishes() {
        // Makes the fake registry fail with this text. Such a failure does not end the install: it
        // is printed once, no error box appears and the wizard still reaches its last screen.
        registry->key_error = "RegCreateKeyExW";
        setup::VostrelInstaller w(host());
        w.show();
        button(w, "Install Now")->click();
        QTRY_VERIFY(w.findChild<QLabel*>("finished_title"));
        QCOMPARE(printed.size(), std::size_t{1});
        QVERIFY(printed[0].starts_with("Failed to write registry keys: RegCreateKeyExW"));
        QVERIFY(boxes.isEmpty());
    }

    void cancel_during_the_job_stops_it_before_the_next_step() {
        files->released = false;
        setup::VostrelInstaller w(host());
        w.show();
        button(w, "Install Now")->click();
        auto* label = w.findChild<QLabel*>("progress_label");
        QTRY_COMPARE(label->text(), QStringLiteral("Copying system asset resources..."));
        button(w, "Cancel")->click();
        // Cancel is only a request, because a step cannot be broken off halfway. The window stays
        // open with the button disabled until the job has stopped.
        QVERIFY(w.isVisible());
        QCOMPARE(label->text(), QStringLiteral("Cancelling after the current step..."));
        QVERIFY(!button(w, "Cancel")->isEnabled());
        files->released = true;
        QTRY_VERIFY(!w.isVisible());
        const fs::path dir = profile() / "AppData/Local/Programs/Vostrel";
        QVERIFY(fs::exists(dir / "assets" / "logo.png"));  // the step in hand ran to its end
        // The uninstaller and the registry values come after the assets, so their absence shows
        // that the job stopped between two steps.
        QVERIFY(!fs::exists(dir / "uninstall.bat"));
        QVERIFY(registry->values.empty());
    }

#ifdef _WIN32
    // The real registry: a second start of the wizard offers the folder of the first install.
    void second_start_offers_the_earlier_install_location() {
        auto h = host();
        h.registry = platform::current_user_registry();
        const QString folder = qs(tmp->path() / "Tools" / "Vostrel");
        {
            // This window is gone at the end of the block, so the second one can learn the folder
            // only from the registry.
            setup::VostrelInstaller first(h);
            first.show();
            first.findChild<QLineEdit*>("folder")->setText(folder);
            button(first, "Install Now")->click();
            QTRY_VERIFY(first.findChild<QLabel*>("finished_title"));
        }
        const auto location = h.registry->read_value(setup::uninstall_key, "InstallLocation");
        QVERIFY(location);
        QCOMPARE(QString::fromStdString(location->text), folder);
        // The folder is still there, as tmp lives until cleanup; without it the default folder
        // would be offered.
        setup::VostrelInstaller second(h);
        QCOMPARE(second.findChild<QLineEdit*>("folder")->text(), folder);
    }
#endif

    void update_progress_from_another_thread_is_posted_in_order() {
        files->released = false;
        setup::VostrelInstaller w(host());
        w.show();
        button(w, "Install Now")->click();
        QTRY_COMPARE(w.findChild<QProgressBar*>()->value(), 50);
        // The call is over once join returns, and join runs no GUI events, so the posted update is
        // still waiting in the queue.
        std::thread([&w] { w.update_progress("From elsewhere", 77); }).join();
        auto* label = w.findChild<QLabel*>("progress_label");
        // Has to be the old text: a widget changed directly from the other thread would already
        // show the new one. The waiting checks that follow let the posted update through.
        QCOMPARE(label->text(), QStringLiteral("Copying system asset resources..."));
        QTRY_COMPARE(label->text(), QStringLiteral("From elsewhere"));
        QTRY_COMPARE(w.findChild<QProgressBar*>()->value(), 77);
        // The job must be let go before the window leaves scope, and the last wait sees it through
        // to the end.
        files->released = true;
        QTRY_VERIFY(w.findChild<QLabel*>("finished_title"));
    }
};

// Supplies a main that creates the QApplication and runs the private slots as tests. The moc
// output is included below because the Q_OBJECT class is defined in a source file, and its name
// has to follow the name of that file.
QTEST_MAIN(InstallerWindowTest)
#include "installer_window_test.moc"
