// The Settings page, the drive dialog and the extension editor, driven as a user would:
// boxes are recorded and dialogs are scripted instead of blocking in exec().
#include <sys/stat.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <deque>
#include <fstream>
#include <memory>
#include <sstream>

#include "app/settings/drive_entry_dialog.h"
#include "app/settings/extension_manager_dialog.h"
#include "app/settings/settings_page.h"
#include "app/theme/theme.h"
#include "app/widgets/rounded_field.h"
#include "app/widgets/toggle_switch.h"
#include "app/widgets/tool_tip.h"
#include "app/widgets/value_holder.h"
#include "platform/host_seam.h"
#include "platform/log.h"

using namespace vostrel::app;
using vostrel::engine::Json;
using vostrel::engine::SettingsManager;
namespace vlog = vostrel::log;

namespace {

// The marks expected in the tree's column 2: the first when every destination of a card is scanned
// for the Atlas, the second when none is. A card with some of each shows the word "Mixed" instead.
const QString kCheck = QString::fromUtf8("\u2714");
const QString kCross = QString::fromUtf8("\u2716");

// One recorded message box. Keeping the tab that was current at that moment lets a test check
// whether a tab change came before or after the box, which the final state alone could not show.
struct Box {
    BoxKind kind;
    QString title;
    QString text;
    QString tab;  // the tab shown when the box came up
};

// A main window stand-in with its four tabs, and the page on it.
class Harness {
  public:
    // The order matters here: the prepare function changes the store first, then the tabs, the
    // theme holder and the page are built from it. A test that wants the page to start from
    // certain settings has to pass them here, since changing the store afterwards comes too late
    // for construction.
    explicit Harness(const std::function<void(SettingsManager&)>& prepare = {},
                     bool packaged = false) {
        settings = std::make_unique<SettingsManager>(dir.filePath("settings.json").toStdString(),
                                                     "Linux", dir.path().toStdString());
        if (prepare) {
            prepare(*settings);
        }
        window.resize(1400, 900);
        notebook = new QTabWidget(&window);
        notebook->setGeometry(0, 0, 1400, 900);
        // All four widgets are made whatever the settings say. Only the adding of the Atlas tab
        // depends on enable_atlas, so tabs[2] can be compared against the notebook even while it
        // is not in it.
        for (const char* name : {"Dashboard", "Reports", "Atlas", "Settings"}) {
            auto* tab = new QWidget;
            tab->setObjectName(QString::fromLatin1(name));
            tabs.push_back(tab);
        }
        notebook->addTab(tabs[0], "Dashboard");
        notebook->addTab(tabs[1], "Reports");
        if (settings->get("enable_atlas", true).get<bool>()) {
            notebook->addTab(tabs[2], "Atlas");
        }
        notebook->addTab(tabs[3], "Settings");

        SettingsPageHost host;
        host.settings = settings.get();
        host.window = &window;
        host.notebook = notebook;
        host.tab_settings = tabs[3];
        host.tab_atlas = tabs[2];
        host.version = "1.3.2";
        host.application_folder = dir.path().toStdString();
        host.packaged = packaged;
        host.executable = dir.filePath("bin/Vostrel").toStdString();
        var_theme = new ValueHolder(
            QString::fromStdString(settings->get("theme")->get<std::string>()), &window);
        host.var_theme = var_theme;
        // Uses the page pointer, which is still null when this function is built, so it must not
        // run before the page has been assigned further down. The constructor's own call comes
        // after that and makes themes_applied 1 for every new harness.
        host.apply_theme = [this] {
            const QString t = var_theme->get().toString();
            AppTheme::instance().apply(t);
            settings->set("theme", t.toStdString());
            page->apply_theme(t);
            ++themes_applied;
        };
        page = new SettingsPage(host, hooks(), tabs[3]);
        (new QVBoxLayout(tabs[3]))->addWidget(page);
        host.apply_theme();
        window.show();
    }

    // Every hook captures this harness and works on its queues and records, so the harness has to
    // stay alive and in place for as long as the page can call them. Tests fill the queues before
    // they trigger an action and read the records after it.
    DialogHooks hooks() {
        DialogHooks h;
        h.message = [this](QWidget*, BoxKind kind, const QString& title, const QString& text) {
            boxes.push_back({kind, title, text, notebook->tabText(notebook->currentIndex())});
        };
        h.confirm = [this](QWidget*, const QString& title, const QString& text) {
            questions.push_back(title + ": " + text);
            return answer;
        };
        // Hands out the queued folders in order. With an empty queue it returns an empty string,
        // which is also how a test queues a cancelled chooser. Title and start folder are recorded
        // either way, joined by a bar.
        h.choose_folder = [this](QWidget*, const QString& title, const QString& start) {
            chooser_calls.push_back(title + "|" + start);
            if (folders.empty()) {
                return QString();
            }
            QString f = folders.front();
            folders.pop_front();
            return f;
        };
        // Shows the dialog and runs the next script on it, all before returning, so a test can
        // check results right after the call that opened the dialog. With no script queued the
        // dialog is rejected.
        h.run = [this](QDialog& d) {
            d.show();
            if (!QTest::qWaitForWindowExposed(&d)) {
                qWarning("dialog not exposed");
            }
            if (scripts.empty()) {
                d.reject();
            } else {
                // The script is taken off the queue before it runs. A dialog opened from inside it
                // would therefore get the next script rather than the same one, and an empty queue
                // afterwards tells a test that its script was used.
                auto script = std::move(scripts.front());
                scripts.pop_front();
                script(d);
            }
            // This also covers a script that stops early because a QCOMPARE in it failed: that
            // macro returns from the script only, and the dialog would otherwise stay open for the
            // rest of the test.
            if (d.isVisible()) {
                d.reject();  // a script that leaves the dialog open ends like the close button
            }
            return d.result();
        };
        return h;
    }

    // Parses the settings file afresh on each call, so it shows what has reached the disk. A key
    // that is not in the file gives a null value, which tests use to tell "never stored" from
    // "stored as false".
    Json stored(const std::string& key) {
        std::ifstream in(settings->path());
        std::stringstream s;
        s << in.rdbuf();
        Json file = Json::parse(s.str());
        return file.contains(key) ? file[key] : Json();
    }

    // Looks the card up by the text of column 0 and gives null when no row has it. The pointer
    // should be fetched again after an action that may rebuild the list.
    QTreeWidgetItem* row(const QString& label) {
        for (int i = 0; i < page->tree()->topLevelItemCount(); ++i) {
            if (page->tree()->topLevelItem(i)->text(0) == label) {
                return page->tree()->topLevelItem(i);
            }
        }
        return nullptr;
    }
    QStringList labels() {
        QStringList out;
        for (int i = 0; i < page->tree()->topLevelItemCount(); ++i) {
            out << page->tree()->topLevelItem(i)->text(0);
        }
        return out;
    }
    // Clears the selection first so that exactly one card is selected afterwards. The label must
    // belong to a row, because the result of the lookup is used without a check.
    void select(const QString& label) {
        page->tree()->clearSelection();
        row(label)->setSelected(true);
    }
    ToggleButton* toggle(const QString& caption) {
        for (auto* t : page->toggles()) {
            if (t->label()->text() == caption) {
                return t;
            }
        }
        return nullptr;
    }

    // Members are destroyed in reverse order, so the window with the page on it goes first, then
    // the settings it points to, and the temporary folder holding the settings file last. Moving
    // the window above the settings would leave the page with a dangling pointer during teardown.
    QTemporaryDir dir;
    std::unique_ptr<SettingsManager> settings;
    QWidget window;
    QTabWidget* notebook = nullptr;
    std::vector<QWidget*> tabs;
    SettingsPage* page = nullptr;
    ValueHolder* var_theme = nullptr;
    std::vector<Box> boxes;
    QStringList questions;
    // Given to every confirmation until a test changes it, unlike folders and scripts, which are
    // used up one at a time.
    bool answer = true;
    std::deque<QString> folders;
    QStringList chooser_calls;
    std::deque<std::function<void(QDialog&)>> scripts;
    int themes_applied = 0;
};

// Comparing the dumped text makes a failed QCOMPARE print both JSON values. The order of array
// entries counts in such a comparison.
QString js(const Json& j) {
    return QString::fromStdString(j.dump());
}

// The cast is to a reference, so a dialog of another kind throws std::bad_cast instead of giving a
// null pointer.
DriveEntryDialog& drive_dialog(QDialog& d) {
    return dynamic_cast<DriveEntryDialog&>(d);
}

// Sends one key event per character, so the field goes through the same path as with a real
// keyboard. The clearing comes first because the keys would otherwise be added to the text already
// there.
void type_into(QLineEdit* edit, const QString& text) {
    edit->clear();
    QTest::keyClicks(edit, text);
}

// A script that fills a new card's dialog: name, then (path, Atlas box) rows, then Save.
std::function<void(QDialog&)> fill(const QString& name,
                                   const std::vector<std::pair<QString, bool>>& rows) {
    // Captures by value, because the script sits in a queue and runs after the arguments of fill()
    // are gone.
    return [=](QDialog& d) {
        auto& dlg = drive_dialog(d);
        type_into(dlg.drive_entry->entry, name);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            // A new card's dialog starts with one row, so two entries need one click on the add
            // button. Rows the dialog has beyond the given ones are left as they are.
            if (i >= dlg.dest_vars().size()) {
                QTest::mouseClick(dlg.btn_add_dest, Qt::LeftButton);
            }
            // Looked up after the possible click above, since adding a row can change the list
            // this refers to.
            const auto& row = dlg.dest_vars()[i];
            type_into(row.field->entry, rows[i].first);
            // A click flips the box, so it is made only when the present state differs from the
            // wanted one.
            if (row.scan_for_atlas->isChecked() != rows[i].second) {
                row.scan_for_atlas->click();
            }
        }
        QTest::mouseClick(dlg.btn_save, Qt::LeftButton);
    };
}

}  // namespace

class SettingsPageTest : public QObject {
    Q_OBJECT
  private slots:
    // Qt Test calls this before each test function and again before each of its data rows. The
    // theme object is shared by the whole process, so without the reset a theme applied by one
    // test would still be in force in the next.
    void init() { AppTheme::instance().reset(); }

    void page_is_built_from_the_store();
    void dragged_column_keeps_its_width_and_cells_show_their_text();
    void atlas_marks_for_ticked_cleared_and_mixed_cards();
    void shared_path_cleared_in_one_dialog_shows_cleared_in_the_other();
    void emptied_row_is_dropped_and_keeps_its_atlas_choice();
    void adding_a_registered_label_replaces_its_destinations();
    void name_and_paths_are_trimmed();
    void successful_add_shows_saved_then_settings_tab_then_success();
    void save_without_name_or_path_shows_error_and_stays_open_data();
    void save_without_name_or_path_shows_error_and_stays_open();
    void cancel_and_close_button_store_nothing();
    void double_click_edits_and_rename_moves_card_to_the_end();
    void source_without_label_falls_back_to_folder_name();
    void source_on_a_volume_takes_its_label();
    void source_on_a_linux_card_starts_in_the_media_folder();
    void destination_browse_fills_its_row();
    void drive_dialog_with_many_destinations_stays_on_screen();
    void drive_dialog_geometry_and_colours();
    void remove_selected_unregisters_after_confirmation();
    void plain_switches_store_and_log_data();
    void plain_switches_store_and_log();
    void hash_list_switch_is_on_until_turned_off();
    void atlas_switch_brings_the_same_page_back_before_settings();
    void startup_switch_on_other_systems_shows_unsupported_os();
    void startup_switch_on_macos_registers_the_program();
    void naming_and_collision_choices_are_stored_at_once();
    void report_folder_change_is_stored_and_logged();
    void extension_editor_add_rules();
    void dialogs_keep_the_theme_they_open_in_data();
    void dialogs_keep_the_theme_they_open_in();
    void extension_editor_saves_emptied_list();
    void extension_editor_cancel_changes_nothing();
    void dark_mode_switch_applies_the_theme();
};

// Stores a few values that differ from the defaults and leaves others alone, so the checks cover
// both what is read from the store and what is shown when nothing was set.
void SettingsPageTest::page_is_built_from_the_store() {
    Harness h([](SettingsManager& s) {
        s.set("verify_checksum", false);
        s.set("naming_convention", "M.D.YYYY");
        s.set("target_drives", {{"CARD", {"/a", "/b"}}});
        s.set("drive_metadata",
              {{"CARD",
                {{"last_synced", "2024-03-07 14:05"}, {"files", 12}, {"verification", "PASSED"}}}});
    });
    auto& p = *h.page;
    QCOMPARE(p.toggles().size(), std::size_t(12));
    QCOMPARE(p.tooltips().size(), std::size_t(11));
    QCOMPARE(p.toggles().front()->label()->text(), QString("Dark Mode"));
    QCOMPARE(p.toggles().back()->label()->text(), QString("Automatically Check for Updates"));
    QVERIFY(p.toggles().front()->switch_widget()->is_on());  // default "dark"
    QVERIFY(!h.toggle("Verify Copied Files (Checksum)")->switch_widget()->is_on());
    QVERIFY(h.toggle("Auto-Eject Drive When Finished")->switch_widget()->is_on());
    QCOMPARE(p.tooltips()[0]->text(),
             QString("If enabled, Vostrel will automatically launch and begin monitoring in the "
                     "background right when you log into your computer."));
    QCOMPARE(p.lbl_update_status()->text(), QString("Vostrel is up to date (v1.3.2)"));
    QCOMPARE(p.var_naming()->currentText(), QString("M.D.YYYY"));
    QCOMPARE(p.var_conflict()->currentText(), QString("rename"));
    QCOMPARE(p.lbl_report_dir()->text(),
             QString::fromStdString(h.settings->get("report_directory")->get<std::string>()));
    QCOMPARE(h.themes_applied, 1);

    QCOMPARE(p.tree()->columnCount(), 7);
    // the columns fill a wide table in proportion and keep their widths in a narrow one
    const int widths[] = {150, 250, 60, 140, 100, 110, 110};
    // The page is laid out only once its tab is the current one and the pending events have been
    // handled. Widths read before that would not be those the user sees.
    h.notebook->setCurrentWidget(h.tabs[3]);
    QApplication::processEvents();
    int sum = 0;
    for (int i = 0; i < 7; ++i) {
        QVERIFY(p.tree()->columnWidth(i) > widths[i]);
        sum += p.tree()->columnWidth(i);
    }
    // Equality rather than a near match: the pixels left over from rounding the shares have to go
    // to some column, or a gap would show at the right edge.
    QCOMPARE(sum, p.tree()->viewport()->width());
    // The base widths 250 and 100 give a ratio of 2.5. Asking for more than 2 proves that the
    // growth is proportional and still leaves room for rounding; equal shares of the extra space
    // would fail on a wide enough table.
    QVERIFY(p.tree()->columnWidth(1) > 2 * p.tree()->columnWidth(4));
    p.tree()->setFixedWidth(500);
    QApplication::processEvents();
    for (int i = 0; i < 7; ++i) {
        QCOMPARE(p.tree()->columnWidth(i), widths[i]);
    }
    QVERIFY(!p.tree()->rootIsDecorated());
    QCOMPARE(p.tree()->headerItem()->text(5), QString("Files Imported"));
    QCOMPARE(Qt::Alignment(p.tree()->headerItem()->textAlignment(2)), Qt::AlignCenter);
    auto* r = h.row("CARD");
    QStringList values;
    for (int i = 0; i < 7; ++i) {
        values << r->text(i);
    }
    // The date, the file count and the verification come from drive_metadata. The status has no
    // stored counterpart there, so a freshly built row says "Idle" and carries the gray tag.
    QCOMPARE(values,
             QStringList({"CARD", "/a, /b", kCheck, "2024-03-07 14:05", "Idle", "12", "PASSED"}));
    QCOMPARE(row_tag(r), QString("gray"));
    QCOMPARE(button_style(p.btn_add_source()), QString("Action.TButton"));
    QCOMPARE(button_style(p.btn_remove_selected()), QString("Stop.TButton"));
    QCOMPARE(button_style(p.btn_save_configuration()), QString("Save.TButton"));
}

// The width of 420 must survive both table widths used here. At 900 and at 600 a column that still
// took part in the fitting would get another width, so two equal results mean that a dragged
// column is left out of it.
void SettingsPageTest::dragged_column_keeps_its_width_and_cells_show_their_text() {
    Harness h([](SettingsManager& s) {
        s.set("target_drives", {{"CARD", {"/a/very/long/destination/folder/of/this/card"}}});
    });
    auto& p = *h.page;
    h.notebook->setCurrentWidget(h.tabs[3]);
    QApplication::processEvents();
    // The tool tip gives the full text where the cell may be too narrow for it.
    QCOMPARE(h.row("CARD")->toolTip(1), QString("/a/very/long/destination/folder/of/this/card"));
    p.tree()->header()->resizeSection(1, 420);  // as the user drags it
    p.tree()->setFixedWidth(900);
    QApplication::processEvents();
    QCOMPARE(p.tree()->columnWidth(1), 420);
    p.tree()->setFixedWidth(600);
    QApplication::processEvents();
    QCOMPARE(p.tree()->columnWidth(1), 420);
}

// Each add_drive() call uses up one script, so the three cards are registered in the order in
// which they were queued.
void SettingsPageTest::atlas_marks_for_ticked_cleared_and_mixed_cards() {
    Harness h;
    h.scripts.push_back(fill("ALL", {{"/all/1", true}, {"/all/2", true}}));
    h.scripts.push_back(fill("NONE", {{"/none/1", false}, {"/none/2", false}}));
    h.scripts.push_back(fill("SOME", {{"/some/1", true}, {"/some/2", false}}));
    for (int i = 0; i < 3; ++i) {
        h.page->add_drive();
    }
    QCOMPARE(h.row("ALL")->text(2), kCheck);
    QCOMPARE(h.row("NONE")->text(2), kCross);
    QCOMPARE(h.row("SOME")->text(2), QString("Mixed"));
    // The store lists the paths that are not scanned, not those that are. Cleared paths appear in
    // the order in which their cards were saved, and "/some/1" is absent because its box stayed
    // ticked.
    QCOMPARE(js(h.stored("atlas_disabled_dests")), js(Json({"/none/1", "/none/2", "/some/2"})));
}

// The Atlas choice belongs to the path and not to the card, so clearing "/shared" for one card
// changes every card that uses it. CARD_A turns to "Mixed" because its other path, "/own", is
// still scanned.
void SettingsPageTest::shared_path_cleared_in_one_dialog_shows_cleared_in_the_other() {
    Harness h([](SettingsManager& s) {
        s.set("target_drives", {{"CARD_A", {"/shared", "/own"}}, {"CARD_B", {"/shared"}}});
    });
    h.select("CARD_B");
    h.scripts.push_back([](QDialog& d) {
        auto& dlg = drive_dialog(d);
        QCOMPARE(dlg.drive_label(), QString("CARD_B"));
        QVERIFY(dlg.dest_vars()[0].scan_for_atlas->isChecked());
        dlg.dest_vars()[0].scan_for_atlas->click();
        QTest::mouseClick(dlg.btn_save, Qt::LeftButton);
    });
    h.page->edit_drive();
    QCOMPARE(h.row("CARD_A")->text(2), QString("Mixed"));
    QCOMPARE(h.row("CARD_B")->text(2), kCross);

    // Set as the last step of the script. It stays false if the dialog never opened and also if a
    // check inside the script failed and left it early.
    bool seen = false;
    h.select("CARD_A");
    h.scripts.push_back([&](QDialog& d) {
        auto& dlg = drive_dialog(d);
        QCOMPARE(dlg.dest_vars()[0].field->entry->text(), QString("/shared"));
        QVERIFY(!dlg.dest_vars()[0].scan_for_atlas->isChecked());
        QVERIFY(dlg.dest_vars()[1].scan_for_atlas->isChecked());
        dlg.dest_vars()[0].scan_for_atlas->click();  // ticked again: for both cards
        QTest::mouseClick(dlg.btn_save, Qt::LeftButton);
        seen = true;
    });
    h.page->edit_drive();
    QVERIFY(seen);
    QCOMPARE(h.row("CARD_A")->text(2), kCheck);
    QCOMPARE(h.row("CARD_B")->text(2), kCheck);
    // Ticking the last cleared path again leaves an empty array under the key, not a missing key.
    QCOMPARE(js(h.stored("atlas_disabled_dests")), js(Json::array()));
}

// Blanks count as an empty row, so only "/kept" is stored for the card. The choice for "/gone"
// stays in the disabled list, so it would still be cleared if that path were entered again. The
// row's mark looks only at the paths the card still has and is therefore a check mark.
void SettingsPageTest::emptied_row_is_dropped_and_keeps_its_atlas_choice() {
    Harness h([](SettingsManager& s) {
        s.set("target_drives", {{"CARD", {"/gone", "/kept"}}});
        s.set("atlas_disabled_dests", {"/gone"});
    });
    h.select("CARD");
    h.scripts.push_back([](QDialog& d) {
        auto& dlg = drive_dialog(d);
        QVERIFY(!dlg.dest_vars()[0].scan_for_atlas->isChecked());
        type_into(dlg.dest_vars()[0].field->entry, "   ");
        QTest::mouseClick(dlg.btn_save, Qt::LeftButton);
    });
    h.page->edit_drive();
    QCOMPARE(js(h.stored("target_drives")), js(Json({{"CARD", {"/kept"}}})));
    QCOMPARE(js(h.stored("atlas_disabled_dests")), js(Json({"/gone"})));
    QCOMPARE(h.row("CARD")->text(1), QString("/kept"));
    QCOMPARE(h.row("CARD")->text(2), kCheck);
}

// Saving under a label that exists replaces the whole list: "/old1" and "/old2" are gone rather
// than joined by "/new". The card also keeps its place between the other two, unlike after a
// rename, which moves it to the end.
void SettingsPageTest::adding_a_registered_label_replaces_its_destinations() {
    Harness h([](SettingsManager& s) {
        s.set("target_drives", {{"FIRST", {"/1"}}, {"CARD", {"/old1", "/old2"}}, {"LAST", {"/3"}}});
    });
    h.scripts.push_back([](QDialog& d) {
        auto& dlg = drive_dialog(d);
        QCOMPARE(dlg.drive_label(), QString());
        QCOMPARE(dlg.dest_vars().size(), std::size_t(1));  // a new card starts with one row
        QVERIFY(dlg.dest_vars()[0].scan_for_atlas->isChecked());
        // Runs the ready-made script on the dialog that is already open, after the checks of its
        // starting state.
        fill("CARD", {{"/new", true}})(d);
    });
    h.page->add_drive();
    QCOMPARE(js(h.stored("target_drives")),
             js(Json({{"FIRST", {"/1"}}, {"CARD", {"/new"}}, {"LAST", {"/3"}}})));
    QCOMPARE(h.labels(), QStringList({"FIRST", "CARD", "LAST"}));
}

// The trimmed forms must be used everywhere: as the key of the card, as its destinations, in the
// Atlas list and in the message. If the Atlas list kept the blanks, its entry would no longer
// match the destination it belongs to.
void SettingsPageTest::name_and_paths_are_trimmed() {
    Harness h;
    h.scripts.push_back(
        fill("  SD_CARD01 ", {{"  /photos/cam1  ", true}, {"\t/photos/cam2", false}}));
    h.page->add_drive();
    QCOMPARE(js(h.stored("target_drives")),
             js(Json({{"SD_CARD01", {"/photos/cam1", "/photos/cam2"}}})));
    QCOMPARE(js(h.stored("atlas_disabled_dests")), js(Json({"/photos/cam2"})));
    QCOMPARE(h.boxes.back().text, QString("Drive 'SD_CARD01' configured successfully!"));
}

// The tab recorded with each box gives the order: the first box comes up while the Dashboard is
// still shown, then the page switches to Settings, and only then does the second box appear.
void SettingsPageTest::successful_add_shows_saved_then_settings_tab_then_success() {
    Harness h;
    h.notebook->setCurrentIndex(0);
    h.scripts.push_back(fill("CARD", {{"/p", true}}));
    h.page->add_drive();
    QCOMPARE(h.boxes.size(), std::size_t(2));
    QCOMPARE(h.boxes[0].title, QString("Saved"));
    QCOMPARE(h.boxes[0].text, QString("Settings saved successfully!"));
    QCOMPARE(h.boxes[0].tab, QString("Dashboard"));
    QCOMPARE(h.boxes[1].title, QString("Success"));
    QCOMPARE(h.boxes[1].text, QString("Drive 'CARD' configured successfully!"));
    QCOMPARE(h.boxes[1].tab, QString("Settings"));
    QVERIFY(h.boxes[0].kind == BoxKind::Information && h.boxes[1].kind == BoxKind::Information);

    // an edit shows only the "Saved" box and leaves the tab alone
    h.notebook->setCurrentIndex(0);
    // Drops the two boxes of the add, so that the count of one below belongs to the edit alone.
    h.boxes.clear();
    h.select("CARD");
    h.scripts.push_back(
        [](QDialog& d) { QTest::mouseClick(drive_dialog(d).btn_save, Qt::LeftButton); });
    h.page->edit_drive();
    QCOMPARE(h.boxes.size(), std::size_t(1));
    QCOMPARE(h.boxes[0].title, QString("Saved"));
    QCOMPARE(h.notebook->currentIndex(), 0);
}

// Blanks are used in two of the rows because the check has to look at the trimmed text. A test for
// an empty string alone would let a name of three spaces through.
void SettingsPageTest::save_without_name_or_path_shows_error_and_stays_open_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("path");
    QTest::newRow("empty name") << "   "
                                << "/p";
    QTest::newRow("no path") << "CARD"
                             << "  ";
    QTest::newRow("neither") << ""
                             << "";
}

void SettingsPageTest::save_without_name_or_path_shows_error_and_stays_open() {
    QFETCH(QString, name);
    QFETCH(QString, path);
    Harness h;
    // Capturing the local values by reference works here because add_drive() runs the script
    // before it returns.
    h.scripts.push_back([&](QDialog& d) {
        auto& dlg = drive_dialog(d);
        type_into(dlg.drive_entry->entry, name);
        type_into(dlg.dest_vars()[0].field->entry, path);
        QTest::mouseClick(dlg.btn_save, Qt::LeftButton);
        QCOMPARE(h.boxes.size(), std::size_t(1));
        QCOMPARE(h.boxes[0].kind, BoxKind::Error);
        QCOMPARE(h.boxes[0].title, QString("Error"));
        QCOMPARE(h.boxes[0].text,
                 QString("Please enter a Drive Name and at least one Destination Folder."));
        QVERIFY(dlg.isVisible());
        QVERIFY(!dlg.result_value());
        // The comparison is with the untrimmed input: a refused save must not tidy up the fields.
        QCOMPARE(dlg.drive_label(), name);  // everything stays as entered
        QCOMPARE(dlg.dest_vars()[0].field->entry->text(), path);
        // Goes on in the same dialog to show that it can still be saved after the error. The store
        // then holds only the corrected card, so nothing of the refused attempt was written.
        fill("FIXED", {{"/fixed", true}})(d);
    });
    h.page->add_drive();
    QCOMPARE(js(h.stored("target_drives")), js(Json({{"FIXED", {"/fixed"}}})));
}

// Compares the complete serialized settings before and after, which catches a change to any key
// and not only to the list of cards. Both ways out are tried with a name and a path that a save
// would have accepted.
void SettingsPageTest::cancel_and_close_button_store_nothing() {
    Harness h;
    const std::string before = h.settings->serialize(h.settings->snapshot());
    h.scripts.push_back([](QDialog& d) {
        auto& dlg = drive_dialog(d);
        type_into(dlg.drive_entry->entry, "CARD");
        type_into(dlg.dest_vars()[0].field->entry, "/p");
        QTest::mouseClick(dlg.btn_cancel, Qt::LeftButton);
        QVERIFY(!dlg.isVisible());
    });
    h.scripts.push_back([](QDialog& d) {
        auto& dlg = drive_dialog(d);
        type_into(dlg.drive_entry->entry, "CARD");
        type_into(dlg.dest_vars()[0].field->entry, "/p");
        dlg.close();  // the window's close button
    });
    h.page->add_drive();
    h.page->add_drive();
    QVERIFY(h.boxes.empty());
    QCOMPARE(h.settings->serialize(h.settings->snapshot()), before);
    QCOMPARE(h.page->tree()->topLevelItemCount(), 0);
}

// Results are stored under the card's label. After the rename nothing is found for "NEW", so its
// row shows the values of a card that was never synced, while the record of "OLD" stays in the
// store. The renamed card is added behind "OTHER" instead of taking its old place.
void SettingsPageTest::double_click_edits_and_rename_moves_card_to_the_end() {
    Harness h([](SettingsManager& s) {
        s.set("target_drives", {{"OLD", {"/o"}}, {"OTHER", {"/x"}}});
        s.set("drive_metadata",
              {{"OLD",
                {{"last_synced", "2024-03-07 14:05"}, {"files", 12}, {"verification", "PASSED"}}}});
    });
    QCOMPARE(h.row("OLD")->text(5), QString("12"));
    h.scripts.push_back([](QDialog& d) {
        auto& dlg = drive_dialog(d);
        QCOMPARE(dlg.windowTitle(), QString("Configure New Drive"));
        QCOMPARE(dlg.drive_label(), QString("OLD"));
        type_into(dlg.drive_entry->entry, "NEW");
        QTest::mouseClick(dlg.btn_save, Qt::LeftButton);
    });
    // The tab must be shown before the row's rectangle is asked for, since the clicks below need
    // real positions on the screen.
    h.notebook->setCurrentWidget(h.tabs[3]);
    auto* tree = h.page->tree();
    const QRect rect = tree->visualItemRect(h.row("OLD"));
    // The click selects the row first, because editing works on the selection. The double click
    // then runs the dialog and its script before it returns, so the empty queue shows that it
    // opened.
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, rect.center());
    QTest::mouseDClick(tree->viewport(), Qt::LeftButton, {}, rect.center());
    QVERIFY(h.scripts.empty());
    QCOMPARE(h.labels(), QStringList({"OTHER", "NEW"}));
    QStringList values;
    for (int i = 3; i < 7; ++i) {
        values << h.row("NEW")->text(i);
    }
    QCOMPARE(values, QStringList({"Never", "Idle", "0", "-"}));
    QVERIFY(h.stored("drive_metadata").contains("OLD"));
    QCOMPARE(js(h.stored("target_drives")), js(Json({{"OTHER", {"/x"}}, {"NEW", {"/o"}}})));

    // no selected row: nothing opens
    tree->clearSelection();
    h.page->edit_drive();
    QCOMPARE(h.boxes.size(), std::size_t(1));
}

// On this system name no volume label is found for the folder, so the last part of its path is
// taken. The user is warned, because such a name may differ from the label the card is recognised
// by.
void SettingsPageTest::source_without_label_falls_back_to_folder_name() {
    vostrel::platform::HostOverrides other;
    other.os_type = "FreeBSD";
    // Placed before the harness so that the page and its dialog are built and used under this
    // host.
    vostrel::platform::ScopedHost scoped(other);
    Harness h;
    const QString folder = h.dir.filePath("UNTITLED");
    h.folders.push_back(folder);
    h.folders.push_back(QString());  // then a cancelled chooser changes nothing
    h.scripts.push_back([&](QDialog& d) {
        auto& dlg = drive_dialog(d);
        QTest::mouseClick(dlg.btn_browse_source, Qt::LeftButton);
        QCOMPARE(dlg.drive_label(), QString("UNTITLED"));
        QCOMPARE(h.boxes.size(), std::size_t(1));
        QCOMPARE(h.boxes[0].kind, BoxKind::Warning);
        QCOMPARE(h.boxes[0].title, QString("Label Warning"));
        QCOMPARE(h.boxes[0].text,
                 "Could not automatically detect a volume label for '" + folder +
                     "'.\n\nWe've defaulted to 'UNTITLED', but please verify this matches the "
                     "Drive Name shown in Finder/Explorer.");
        QTest::mouseClick(dlg.btn_browse_source, Qt::LeftButton);
        QCOMPARE(dlg.drive_label(), QString("UNTITLED"));
        QCOMPARE(h.boxes.size(), std::size_t(1));
    });
    h.page->add_drive();
    // Nothing follows the bar, so the chooser was given no start folder here.
    QCOMPARE(h.chooser_calls.front(), QString("Select Source Drive|"));
}

// The chosen folder lies below the mount point, so the name has to come from the mount "EOS R5"
// and not from the last part of the path, "DCIM". No warning appears, because a mount point was
// found even though the device gives no label.
void SettingsPageTest::source_on_a_linux_card_starts_in_the_media_folder() {
    QTemporaryDir root;
    const QString media = root.filePath("media/anna");
    QDir(root.path()).mkpath("media/anna/EOS R5/DCIM");
    // One line in the format of Linux's mountinfo, where the fifth field is the mount point and a
    // space in it is written as the octal escape \040. The reader must turn "EOS\040R5" back into
    // "EOS R5" before it can match the chosen folder. The stream closes at the end of the
    // statement, so the file is complete before it is read.
    std::ofstream(root.filePath("mountinfo").toStdString())
        << "612 30 179:1 / " << root.filePath("media/anna/EOS\\040R5").toStdString()
        << " rw,nosuid,nodev,relatime shared:330 - exfat /dev/mmcblk0p1 rw\n";
    vostrel::platform::HostOverrides host;
    host.os_type = "Linux";
    host.mountinfo_file = root.filePath("mountinfo").toStdString();
    host.media_folders = std::vector<std::filesystem::path>{media.toStdString()};
    // The lookup finds no label, which leaves the name of the mount folder as the source for the
    // drive name.
    host.device_label = [](const std::string&) { return std::optional<std::string>(); };
    vostrel::platform::ScopedHost scoped(host);

    Harness h;
    h.folders.push_back(root.filePath("media/anna/EOS R5/DCIM"));
    h.scripts.push_back([&](QDialog& d) {
        auto& dlg = drive_dialog(d);
        QTest::mouseClick(dlg.btn_browse_source, Qt::LeftButton);
        QCOMPARE(dlg.drive_label(), QString("EOS R5"));
        QVERIFY(h.boxes.empty());
    });
    h.page->add_drive();
    QCOMPARE(h.chooser_calls.front(), "Select Source Drive|" + media);
}

// The name is the first folder below the volumes folder: "EOS_R5/DCIM" gives "EOS_R5". Picking a
// source also replaces a name that was typed before, without asking.
void SettingsPageTest::source_on_a_volume_takes_its_label() {
    QTemporaryDir volumes;
    QDir(volumes.path()).mkpath("EOS_R5/DCIM");
    vostrel::platform::HostOverrides host;
    host.os_type = "Darwin";
    host.volumes_folder = volumes.path().toStdString();
    vostrel::platform::ScopedHost scoped(host);

    Harness h;
    h.folders.push_back(volumes.filePath("EOS_R5/DCIM"));
    h.scripts.push_back([&](QDialog& d) {
        auto& dlg = drive_dialog(d);
        type_into(dlg.drive_entry->entry, "typed");
        QTest::mouseClick(dlg.btn_browse_source, Qt::LeftButton);
        QCOMPARE(dlg.drive_label(), QString("EOS_R5"));
        QVERIFY(h.boxes.empty());
    });
    h.page->add_drive();
}

void SettingsPageTest::destination_browse_fills_its_row() {
    Harness h;
    // A single folder is queued, so the second browse in the script finds the queue empty and
    // counts as cancelled. The first row's field must then stay as it was.
    h.folders.push_back("/chosen/second");
    h.scripts.push_back([&](QDialog& d) {
        auto& dlg = drive_dialog(d);
        QTest::mouseClick(dlg.btn_add_dest, Qt::LeftButton);
        QCOMPARE(dlg.dest_vars().size(), std::size_t(2));
        QTest::mouseClick(dlg.dest_vars()[1].browse, Qt::LeftButton);
        QCOMPARE(dlg.dest_vars()[0].field->entry->text(), QString());
        QCOMPARE(dlg.dest_vars()[1].field->entry->text(), QString("/chosen/second"));
        QTest::mouseClick(dlg.dest_vars()[0].browse, Qt::LeftButton);  // cancelled
        QCOMPARE(dlg.dest_vars()[0].field->entry->text(), QString());
    });
    h.page->add_drive();
    QCOMPARE(h.chooser_calls,
             QStringList({"Select Destination Folder|", "Select Destination Folder|"}));
}

// Fifteen rows are more than fit, so the list has to scroll while the dialog keeps to the part of
// the screen that is free of panels. Growing with the rows would push the Save button out of
// reach.
void SettingsPageTest::drive_dialog_with_many_destinations_stays_on_screen() {
    std::vector<std::string> dests;
    for (int i = 0; i < 15; ++i) {
        dests.push_back("/media/backup" + std::to_string(i) + "/Camera1");
    }
    DriveEntryDialog dialog(nullptr, "dark", "CARD", dests, {});
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    const QRect screen = dialog.screen()->availableGeometry();
    QVERIFY2(screen.contains(dialog.geometry()),
             qPrintable(QString("%1x%2").arg(dialog.width()).arg(dialog.height())));
    // The button's position is relative to its own parent, so its corner is mapped to the dialog
    // before asking whether it lies inside.
    const QRect save(dialog.btn_save->mapTo(&dialog, QPoint(0, 0)), dialog.btn_save->size());
    QVERIFY(dialog.rect().contains(save));
    auto* scroll = dialog.findChild<QScrollArea*>("dest_scroll");
    QVERIFY(scroll != nullptr);
    QVERIFY(scroll->verticalScrollBar()->isVisible());
    QCOMPARE(dialog.dest_vars().size(), std::size_t(15));
}

void SettingsPageTest::drive_dialog_geometry_and_colours() {
    for (const QString theme : {"dark", "light"}) {
        QWidget parent;
        // The last argument holds the paths that are not scanned, so "/a" gets a ticked box and
        // "/b" a cleared one.
        DriveEntryDialog dlg(&parent, theme, "CARD", {"/a", "/b"}, {"/b"});
        QCOMPARE(dlg.size(), QSize(650, 500));
        QVERIFY(dlg.isModal());
        QCOMPARE(dlg.windowModality(), Qt::ApplicationModal);
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        // Centred on the whole primary screen: 325 and 250 are half of the 650 by 500 size. A
        // change to the size has to change these numbers too.
        QCOMPARE(dlg.pos(), QPoint(screen.width() / 2 - 325, screen.height() / 2 - 250));
        QCOMPARE(dlg.palette().color(QPalette::Window).name(),
                 QString(theme == "dark" ? "#2d2d2d" : "#f0f0f0"));
        // the name field keeps its white look; the destination fields follow the theme
        QCOMPARE(dlg.drive_entry->bg_color, QString("#ffffff"));
        QCOMPARE(dlg.drive_entry->border_color, QString("#cccccc"));
        QCOMPARE(dlg.dest_vars()[0].field->bg_color,
                 QString(theme == "dark" ? "#333333" : "#ffffff"));
        QCOMPARE(dlg.dest_vars()[0].field->border_color,
                 QString(theme == "dark" ? "#555555" : "#cccccc"));
        QVERIFY(dlg.dest_vars()[0].scan_for_atlas->isChecked());
        QVERIFY(!dlg.dest_vars()[1].scan_for_atlas->isChecked());
        QCOMPARE(button_style(dlg.btn_add_dest), QString("Action.TButton"));
    }
}

// Removing a card takes it out of target_drives only. Its sync record and its Atlas choice stay,
// so both would apply again if the same label and path were registered later.
void SettingsPageTest::remove_selected_unregisters_after_confirmation() {
    Json meta = {
        {"DROP", {{"last_synced", "2024-03-07 14:05"}, {"files", 3}, {"verification", "PASSED"}}}};
    Harness h([&](SettingsManager& s) {
        s.set("target_drives", {{"KEEP", {"/k"}}, {"DROP", {"/d"}}});
        s.set("atlas_disabled_dests", {"/d"});
        s.set("drive_metadata", meta);
    });
    h.page->remove_camera();  // nothing selected: no question
    QVERIFY(h.questions.isEmpty());

    // Set by hand and not in the store, so a list rebuilt from stored values alone would show
    // "Idle" again. The check after the removal thus proves that the other rows keep their live
    // status.
    h.row("KEEP")->setText(4, "Completed");  // a live status of another card
    h.select("DROP");
    // Tries the refusal first: the question is asked once and both cards must still be listed.
    h.answer = false;
    h.page->remove_camera();
    QCOMPARE(h.questions,
             QStringList({"Remove Selected: Remove the selected cards? Their backups stay where "
                          "they are."}));
    QCOMPARE(h.labels(), QStringList({"KEEP", "DROP"}));

    h.answer = true;
    vlog::Capture capture;
    h.page->remove_camera();
    QCOMPARE(h.labels(), QStringList({"KEEP"}));
    QCOMPARE(h.row("KEEP")->text(4), QString("Completed"));
    QCOMPARE(js(h.stored("target_drives")), js(Json({{"KEEP", {"/k"}}})));
    QCOMPARE(js(h.stored("drive_metadata")), js(meta));
    QCOMPARE(js(h.stored("atlas_disabled_dests")), js(Json({"/d"})));
    QVERIFY(capture.contains("Removed card: DROP"));
    // Builds the list again from the store, which shows that the card is gone there and not only
    // from the tree.
    h.page->refresh_settings_list();  // a rebuild does not bring it back
    QCOMPARE(h.labels(), QStringList({"KEEP"}));
}

// Each row gives a switch's caption, its key in the store and the exact log line for each
// direction. A new switch of this plain kind needs only a row here, provided that a missing key
// means off for it.
void SettingsPageTest::plain_switches_store_and_log_data() {
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("on_line");
    QTest::addColumn<QString>("off_line");
    QTest::newRow("checksum")
        << "Verify Copied Files (Checksum)"
        << "verify_checksum"
        << "Checksum Verification Enabled: Copied files will be verified byte-for-byte."
        << "Checksum Verification Disabled: Files will copy slightly faster, but without "
           "byte-for-byte verification.";
    QTest::newRow("card re-read")  // absent until first stored: off
        << "Re-Read Card After Copying"
        << "verify_source_reread"
        << "Card Re-Read Enabled: Each file will be read again from the card and compared."
        << "Card Re-Read Disabled: Each file will be read from the card once.";
    QTest::newRow("eject")
        << "Auto-Eject Drive When Finished"
        << "auto_eject"
        << "Auto-Eject Enabled: Drives will automatically disconnect after successful copying."
        << "Auto-Eject Disabled: You must manually eject drives after copying.";
    QTest::newRow("sort")
        << "Sort into Photos/Videos Folders"
        << "sort_media_types"
        << "Media Sorting Enabled: Files will be organized into Photos and Videos folders."
        << "Media Sorting Disabled: Files will be placed directly into date folders.";
    QTest::newRow("report") << "Generate Transfer Report"
                            << "generate_report"
                            << "Transfer Reports Enabled."
                            << "Transfer Reports Disabled.";
    QTest::newRow("sound") << "Sound Effects"
                           << "sound_notifications"
                           << "Audible Notifications: Enabled"
                           << "Audible Notifications: Disabled";
    QTest::newRow("auto atlas") << "Auto-Scan Atlas"
                                << "auto_scan_atlas"
                                << "Auto-Scan Atlas: Enabled"
                                << "Auto-Scan Atlas: Disabled";
    QTest::newRow("auto update") << "Automatically Check for Updates"
                                 << "auto_update_check"
                                 << "Automatic Update Checking: Enabled"
                                 << "Automatic Update Checking: Disabled";
}

void SettingsPageTest::plain_switches_store_and_log() {
    QFETCH(QString, caption);
    QFETCH(QString, key);
    QFETCH(QString, on_line);
    QFETCH(QString, off_line);
    Harness h;
    auto* toggle = h.toggle(caption);
    QVERIFY(toggle);
    const std::string k = key.toStdString();
    const Json before = h.stored(k);
    // A key missing from the file counts as off. The starting state is read from the store instead
    // of being written into the data, so the test holds for switches that begin on as well as for
    // those that begin off.
    const bool initial = !before.is_null() && before.get<bool>();
    QCOMPARE(toggle->switch_widget()->is_on(), initial);
    // Two clicks go away from the starting state and back. A switch that starts on logs its off
    // line first and then its on line, one that starts off does the reverse, so both lines are
    // checked either way.
    for (int click = 1; click <= 2; ++click) {
        // A new capture for each click means that the list must hold exactly one message, which
        // also rules out a second, unexpected line.
        vlog::Capture capture;
        QTest::mouseClick(toggle->switch_widget(), Qt::LeftButton);
        const bool now = click == 1 ? !initial : initial;
        QCOMPARE(js(h.stored(k).get<bool>()), js(now));
        QCOMPARE(capture.messages(),
                 std::vector<std::string>{(now ? on_line : off_line).toStdString()});
    }
}

// Absent from a fresh settings file, and on: ingests write hash lists unless told not to.
void SettingsPageTest::hash_list_switch_is_on_until_turned_off() {
    Harness h;
    QVERIFY(h.stored("write_mhl").is_null());
    auto* toggle = h.toggle("Write Media Hash Lists (ASC MHL)");
    QVERIFY(toggle);
    QVERIFY(toggle->switch_widget()->is_on());
    const auto& tips = h.page->tooltips();
    QVERIFY(std::any_of(tips.begin(), tips.end(), [](const auto* tip) {
        return tip->text().startsWith("After every ingest, adds a media hash list (ASC MHL");
    }));
    // The first click turns the switch off, since it starts on. From then on the file holds a real
    // true or false, which the default no longer covers.
    const std::vector<std::pair<bool, std::string>> clicks = {
        {false,
         "Media Hash Lists Disabled: Ingests will not record their files in an ASC MHL "
         "history."},
        {true,
         "Media Hash Lists Enabled: Each ingest will record its files in the backup "
         "folder's ASC MHL history."}};
    for (const auto& [now, line] : clicks) {
        vlog::Capture capture;
        QTest::mouseClick(toggle->switch_widget(), Qt::LeftButton);
        QCOMPARE(js(h.stored("write_mhl").get<bool>()), js(now));
        QCOMPARE(capture.messages(), std::vector<std::string>{line});
    }
}

// Turning the tab off only takes the widget out of the notebook. The label placed on it beforehand
// must be found again by its pointer, so the page was neither deleted nor built anew and keeps its
// state.
void SettingsPageTest::atlas_switch_brings_the_same_page_back_before_settings() {
    Harness h;
    QWidget* atlas = h.tabs[2];
    auto* marker = new QLabel("map state", atlas);
    auto* toggle = h.toggle("Show Atlas (Map)");
    vlog::Capture capture;
    QTest::mouseClick(toggle->label(), Qt::LeftButton);  // the caption toggles too
    QCOMPARE(h.notebook->indexOf(atlas), -1);
    QCOMPARE(h.notebook->count(), 3);
    QCOMPARE(js(h.stored("enable_atlas")), js(Json(false)));
    QTest::mouseClick(toggle->switch_widget(), Qt::LeftButton);
    // Index 2 puts the tab back between Reports and Settings. Adding it at the end would have
    // given 3.
    QCOMPARE(h.notebook->indexOf(atlas), 2);
    QCOMPARE(h.notebook->tabText(2), QString("Atlas"));
    QCOMPARE(h.notebook->tabText(3), QString("Settings"));
    QCOMPARE(atlas->findChild<QLabel*>(), marker);
    QCOMPARE(js(h.stored("enable_atlas")), js(Json(true)));
    QCOMPARE(capture.messages(),
             (std::vector<std::string>{"Atlas Tab Disabled.", "Atlas Tab Enabled."}));

    // started without the tab: switching on puts it just before Settings
    Harness hidden([](SettingsManager& s) { s.set("enable_atlas", false); });
    QCOMPARE(hidden.notebook->indexOf(hidden.tabs[2]), -1);
    QTest::mouseClick(hidden.toggle("Show Atlas (Map)")->switch_widget(), Qt::LeftButton);
    QCOMPARE(hidden.notebook->indexOf(hidden.tabs[2]), 2);
    QCOMPARE(hidden.notebook->indexOf(hidden.tabs[3]), 3);
}

// When registering fails, the switch the user has just turned on must go back: the variable, the
// widget and the stored value all have to say false. Otherwise the page would claim a startup
// entry that does not exist.
void SettingsPageTest::startup_switch_on_other_systems_shows_unsupported_os() {
    vostrel::platform::HostOverrides host;
    host.os_type = "FreeBSD";
    vostrel::platform::ScopedHost scoped(host);
    Harness h;
    const QString script = h.dir.filePath("run_mac.sh");
    // Put into the folder that the harness gives as the application folder, without the right to
    // execute, so that the change of mode at the end of the test can be seen.
    std::ofstream(script.toStdString()) << "#!/bin/sh\n";
    ::chmod(script.toLocal8Bit().constData(), 0644);

    auto* toggle = h.toggle("Monitor Upon Startup");
    vlog::Capture capture;
    QTest::mouseClick(toggle->switch_widget(), Qt::LeftButton);
    QCOMPARE(h.boxes.size(), std::size_t(1));
    QCOMPARE(h.boxes[0].kind, BoxKind::Error);
    QCOMPARE(h.boxes[0].title, QString("Error"));
    QCOMPARE(h.boxes[0].text, QString("Unsupported OS"));
    QCOMPARE(h.page->var(vostrel::engine::keys::run_on_startup)->get().toBool(), false);
    QVERIFY(!toggle->switch_widget()->is_on());
    QCOMPARE(js(h.stored("run_on_startup")), js(Json(false)));
    QCOMPARE(capture.messages(), std::vector<std::string>{"Unsupported OS"});
    QCOMPARE(capture.records().front().level, vlog::Level::Error);

    struct stat st {};
    QCOMPARE(::stat(script.toLocal8Bit().constData(), &st), 0);
    // The mask removes the bits for the file type. The mode went from 0644 to 0755, so the
    // launcher script is made executable even on a system where the registration itself fails.
    QCOMPARE(int(st.st_mode & 0777), 0755);
}

// The home folder is overridden, so the launch agent is written below a temporary folder and not
// into the account of whoever runs the test. It is the content of that file that shows which
// program was registered.
void SettingsPageTest::startup_switch_on_macos_registers_the_program() {
    QTemporaryDir home;
    vostrel::platform::HostOverrides host;
    host.os_type = "Darwin";
    host.home_folder = home.path().toStdString();
    vostrel::platform::ScopedHost scoped(host);
    const QString plist = home.filePath("Library/LaunchAgents/com.quenmark.vostrel.plist");
    auto read = [](const QString& path) {
        QFile f(path);
        // Gives an empty string if the file cannot be opened, so a missing file fails the check
        // for its content.
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    };

    Harness h;  // unpackaged: the launcher script beside the program
    auto* toggle = h.toggle("Monitor Upon Startup");
    vlog::Capture capture;
    QTest::mouseClick(toggle->switch_widget(), Qt::LeftButton);
    QVERIFY(h.boxes.empty());
    QCOMPARE(js(h.stored("run_on_startup")), js(true));
    QVERIFY(toggle->switch_widget()->is_on());
    QVERIFY(read(plist).contains("<string>" + h.dir.filePath("run_mac.sh") + "</string>"));
    QCOMPARE(capture.messages(),
             std::vector<std::string>{"Added to startup (Launch Agent created)"});

    QTest::mouseClick(toggle->switch_widget(), Qt::LeftButton);
    // Turning the switch off deletes the file. The packaged case below uses the same home folder,
    // so what it finds there must have been written by its own click.
    QVERIFY(!QFile::exists(plist));
    QCOMPARE(js(h.stored("run_on_startup")), js(false));
    QCOMPARE(capture.messages().back(), std::string("Removed from startup"));

    // The packaged flag decides what is registered: the executable given to the page here, the
    // run_mac.sh script in the application folder above.
    Harness packaged({}, true);  // packaged: the program's own executable
    QTest::mouseClick(packaged.toggle("Monitor Upon Startup")->switch_widget(), Qt::LeftButton);
    QVERIFY(read(plist).contains("<string>" + packaged.dir.filePath("bin/Vostrel") + "</string>"));
}

// The boxes are worked by keyboard: Down moves the naming choice to the next entry and End moves
// the other box to its last. Each choice is in the file right after the key, without a click on
// the save button, and unlike the switches it leaves no log line.
void SettingsPageTest::naming_and_collision_choices_are_stored_at_once() {
    Harness h;
    vlog::Capture capture;
    auto* naming = h.page->var_naming();
    QCOMPARE(naming->currentText(), QString("YYYY/M.D.YYYY"));
    naming->setFocus();
    QTest::keyClick(naming, Qt::Key_Down);
    QCOMPARE(naming->currentText(), QString("YYYY/MM-DD"));
    QCOMPARE(js(h.stored("naming_convention")), js(Json("YYYY/MM-DD")));
    QTest::keyClick(h.page->var_conflict(), Qt::Key_End);
    QCOMPARE(js(h.stored("conflict_policy")), js(Json("overwrite")));
    QVERIFY(capture.messages().empty());
}

void SettingsPageTest::report_folder_change_is_stored_and_logged() {
    Harness h;
    const std::string before = h.settings->get("report_directory")->get<std::string>();
    h.folders.push_back(QString());
    // The empty folder queued above stands for a cancelled chooser, and the stored folder must
    // survive it. The chooser is still opened at the present report folder, as the recorded call
    // shows.
    QTest::mouseClick(h.page->btn_change_report_dir(), Qt::LeftButton);  // cancelled
    QCOMPARE(js(h.stored("report_directory")), js(Json(before)));
    QCOMPARE(h.chooser_calls.front(), "Select Reports Folder|" + QString::fromStdString(before));

    vlog::Capture capture;
    h.folders.push_back("/data/reports");
    QTest::mouseClick(h.page->btn_change_report_dir(), Qt::LeftButton);
    QCOMPARE(js(h.stored("report_directory")), js(Json("/data/reports")));
    QCOMPARE(h.page->lbl_report_dir()->text(), QString("/data/reports"));
    QCOMPARE(capture.messages(),
             std::vector<std::string>{"Report directory changed to: /data/reports"});
}

// In every row the later theme is the opposite of the dialog's own, so a dialog that followed the
// window would change colour and fail.
void SettingsPageTest::dialogs_keep_the_theme_they_open_in_data() {
    QTest::addColumn<QString>("applied");  // the window's theme before the dialog opens
    QTest::addColumn<QString>("theme");    // the dialog's
    QTest::addColumn<QString>("later");    // the window's theme while the dialog is open
    QTest::newRow("dark, nothing applied") << ""
                                           << "dark"
                                           << "light";
    QTest::newRow("light, nothing applied") << ""
                                            << "light"
                                            << "dark";
    QTest::newRow("dark in dark") << "dark"
                                  << "dark"
                                  << "light";
    QTest::newRow("light after dark") << "dark"
                                      << "light"
                                      << "dark";
    QTest::newRow("dark after light") << "light"
                                      << "dark"
                                      << "light";
}

// A dialog takes its colours from the theme it is given and not from the one in force. It must
// keep them when the window changes theme while it is open.
void SettingsPageTest::dialogs_keep_the_theme_they_open_in() {
    QFETCH(QString, applied);
    QFETCH(QString, theme);
    QFETCH(QString, later);
    if (!applied.isEmpty()) {
        AppTheme::instance().apply(applied);
    }
    const ThemePalette& colours = theme_palette(theme);
    ExtensionManagerDialog editor(nullptr, theme, {".jpg", ".mov"});
    DriveEntryDialog drive(nullptr, theme, "CARD", {"/a"}, {});
    editor.show();
    drive.show();
    QCoreApplication::processEvents();
    // The first round checks the dialogs as they opened, and its last step applies the other
    // theme. The second round repeats the same checks with that theme in force. Its own call to
    // apply has no check after it.
    for (int round = 0; round < 2; ++round) {
        const QPalette& field = editor.new_entry->palette();
        QCOMPARE(field.color(QPalette::Base), parse_color(colours.field));
        QCOMPARE(field.color(QPalette::Text), parse_color(colours.foreground));
        QCOMPARE(drive.dest_vars()[0].scan_for_atlas->palette().color(QPalette::WindowText),
                 parse_color(colours.foreground));
        QCOMPARE(drive.palette().color(QPalette::Window), parse_color(colours.background));
        // Opened dialogs are not restyled.
        AppTheme::instance().apply(later);
        // Lets the style and palette events of the theme change reach the widgets, so that the
        // second round would see a restyling if there were one.
        QCoreApplication::processEvents();
    }
}

// An entry is trimmed, put into lower case and given a leading dot before it is compared and
// added: "ORF" becomes ".orf". The field goes back to a single dot only after a successful add.
void SettingsPageTest::extension_editor_add_rules() {
    QWidget parent;
    ExtensionManagerDialog dlg(&parent, "dark", {".jpg", ".png"});
    QCOMPARE(dlg.windowTitle(), QString("Manage Media Extensions"));
    QVERIFY(dlg.minimumWidth() >= 450 && dlg.minimumHeight() >= 600);
    QCOMPARE(dlg.new_entry->text(), QString("."));
    dlg.show();

    type_into(dlg.new_entry, "ORF");
    QTest::mouseClick(dlg.btn_add, Qt::LeftButton);
    QCOMPARE(dlg.extensions(), (std::vector<std::string>{".jpg", ".png", ".orf"}));
    QCOMPARE(dlg.listbox->item(2)->text(), QString(".orf"));
    QCOMPARE(dlg.new_entry->text(), QString("."));

    // This comes down to ".jpg", which is already listed, so the count stays at 3. The text is
    // left in the field so that the user can correct it.
    type_into(dlg.new_entry, " .JPG ");
    QTest::mouseClick(dlg.btn_add, Qt::LeftButton);
    QCOMPARE(dlg.listbox->count(), 3);
    QCOMPARE(dlg.new_entry->text(), QString(" .JPG "));

    dlg.listbox->setCurrentRow(0);
    QTest::mouseClick(dlg.btn_remove, Qt::LeftButton);
    // The list of strings and the list widget are two separate things that share their row
    // numbers. Both are checked after the removal, since a mismatch would make the next one delete
    // the wrong entry.
    QCOMPARE(dlg.extensions(), (std::vector<std::string>{".png", ".orf"}));
    QCOMPARE(dlg.listbox->item(0)->text(), QString(".png"));
    dlg.listbox->clearSelection();
    QTest::mouseClick(dlg.btn_remove, Qt::LeftButton);  // nothing selected
    QCOMPARE(dlg.listbox->count(), 2);
    // Adding and removing work on the dialog's own copy. There is no result until the dialog is
    // saved.
    QVERIFY(!dlg.result_value());
}

// An empty list is a valid choice. It must be stored as an empty array and must not be taken for a
// missing value that brings the defaults back.
void SettingsPageTest::extension_editor_saves_emptied_list() {
    Harness h;
    h.scripts.push_back([](QDialog& d) {
        auto& dlg = dynamic_cast<ExtensionManagerDialog&>(d);
        QCOMPARE(dlg.listbox->count(), 20);
        // Each click takes out one entry and moves the rest up, so row 0 is selected anew every
        // time until none is left.
        while (dlg.listbox->count() > 0) {
            dlg.listbox->setCurrentRow(0);
            QTest::mouseClick(dlg.btn_remove, Qt::LeftButton);
        }
        QTest::mouseClick(dlg.btn_save, Qt::LeftButton);
    });
    vlog::Capture capture;
    QTest::mouseClick(h.page->btn_manage_extensions(), Qt::LeftButton);
    QCOMPARE(js(h.stored("media_extensions")), js(Json::array()));
    QCOMPARE(capture.messages(), std::vector<std::string>{"Tracked extensions updated: "});

    // Starts from the empty list saved above, so the stored result holds just these two, in the
    // order of entry and not sorted. Return in the field has to add the entry and keep the dialog
    // open, or the second one could not be typed.
    h.scripts.push_back([](QDialog& d) {
        auto& dlg = dynamic_cast<ExtensionManagerDialog&>(d);
        for (const char* e : {"ORF", "jpg"}) {
            type_into(dlg.new_entry, e);
            QTest::keyClick(dlg.new_entry, Qt::Key_Return);
        }
        QTest::mouseClick(dlg.btn_save, Qt::LeftButton);
    });
    // Drops the message of the first save, so that the comparison below sees only the second.
    capture.clear();
    h.page->open_extension_manager();
    QCOMPARE(js(h.stored("media_extensions")), js(Json({".orf", ".jpg"})));
    QCOMPARE(capture.messages(),
             std::vector<std::string>{"Tracked extensions updated: .orf, .jpg"});
}

void SettingsPageTest::extension_editor_cancel_changes_nothing() {
    Harness h;
    const Json before = h.stored("media_extensions");
    for (int how = 0; how < 2; ++how) {
        // The loop variable is captured by value, so each script keeps the way of closing that it
        // was made for: 0 clicks Cancel, 1 closes the window.
        h.scripts.push_back([how](QDialog& d) {
            auto& dlg = dynamic_cast<ExtensionManagerDialog&>(d);
            for (const char* e : {"orf", ".rw2", "crw"}) {
                type_into(dlg.new_entry, e);
                QTest::mouseClick(dlg.btn_add, Qt::LeftButton);
            }
            // The 20 default extensions plus the three added here. This shows that the list had
            // really changed before the dialog was left, so the unchanged store afterwards means
            // something.
            QCOMPARE(dlg.listbox->count(), 23);
            if (how == 0) {
                QTest::mouseClick(dlg.btn_cancel, Qt::LeftButton);
            } else {
                dlg.close();
            }
        });
        vlog::Capture capture;
        h.page->open_extension_manager();
        QCOMPARE(js(h.stored("media_extensions")), js(before));
        QVERIFY(capture.messages().empty());
    }
}

// The switch sets the shared theme variable and then calls the host's function, which applies and
// stores the theme. The count is 2 because the harness has already applied the theme once while it
// was built.
void SettingsPageTest::dark_mode_switch_applies_the_theme() {
    Harness h;
    QCOMPARE(js(h.stored("theme")), js(Json("dark")));
    QCOMPARE(AppTheme::instance().current(), QString("dark"));
    // The first switch is the Dark Mode one, and it starts on because the stored theme is "dark".
    // One click therefore leads to "light".
    QTest::mouseClick(h.page->toggles().front()->switch_widget(), Qt::LeftButton);
    QCOMPARE(h.page->var_theme()->get().toString(), QString("light"));
    QCOMPARE(h.themes_applied, 2);
    QCOMPARE(js(h.stored("theme")), js(Json("light")));
    QCOMPARE(AppTheme::instance().current(), QString("light"));
}

QTEST_MAIN(SettingsPageTest)
#include "settings_page_test.moc"
