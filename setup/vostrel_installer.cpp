/*
 * Runs a fixed-size setup window that collects a destination folder and shortcut choices, hands
 * them to an install job on a second thread, and ends with an offer to start the installed
 * program. Construction builds the header and the welcome screen. From then on each screen
 * replaces the widget in the body's first slot, while the row of buttons below it lives on through
 * the progress screen. The job talks back through a bridge that queues its calls onto the window's
 * thread, so the widgets and the running and closing flags are touched on that thread alone. Every
 * way out ends in closeEvent, which refuses to close while the job runs.
 */
#include "setup/vostrel_installer.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QIcon>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QProcess>
#include <QProgressBar>
#include <QProxyStyle>
#include <QPushButton>
#include <QStyleFactory>
#include <QStyleOption>
#include <QTimer>
#include <QVBoxLayout>
#include <iostream>

#include "platform/paths.h"
#include "setup/install_paths.h"
#include "vostrel/version.h"

namespace vostrel::setup {
namespace {

QString qs(const std::string& utf8) {
    return QString::fromStdString(utf8);
}

QString file_in(const std::filesystem::path& folder, const char* relative) {
    return qs(platform::path_to_utf8(folder / platform::path_from_utf8(relative)));
}

// The family passes through installer_font_family, so a font that isn't installed is swapped
// before Qt would pick its own replacement.
QFont installer_font(const char* family, int points, bool bold = false) {
    QFont font(installer_font_family(QString::fromLatin1(family)));
    font.setPointSize(points);
    font.setBold(bold);
    return font;
}

QString button_style(const char* bg, const char* fg, const char* active_bg, const char* active_fg,
                     int pad_x, int pad_y) {
    // The four colours go in with a single arg call, then the two numbers fill the lowest places
    // left. CSS puts the vertical padding first, so pad_y must come before pad_x: pads of 20 and 6
    // give "padding: 6px 20px".
    return QStringLiteral(
               "QPushButton { background: %1; color: %2; border: none; padding: %5px %6px; }"
               "QPushButton:hover, QPushButton:pressed { background: %3; color: %4; }"
               "QPushButton:disabled { background: %1; color: #3a4250; }")
        .arg(bg, fg, active_bg, active_fg)
        .arg(pad_y)
        .arg(pad_x);
}

QString primary_button_style(int pad_x) {
    return QStringLiteral(
               "QPushButton { background: %1; color: #000000; border: none; padding: 6px %3px; }"
               "QPushButton:hover, QPushButton:pressed { background: %2; color: #000000; }"
               "QPushButton:disabled { background: #0b4f78; color: #000000; }")
        .arg(COLOR_PRIMARY, COLOR_PRIMARY_HOVER)
        .arg(pad_x);
}

// The check boxes' indicator: a flat "#1e222b" square with the tick in the text colour, the
// same on every platform style (Fusion draws it nearly black on this background).
class CheckBoxStyle : public QProxyStyle {
  public:
    // QProxyStyle takes ownership of the Fusion style made here, and everything but the indicator
    // is still drawn by it.
    CheckBoxStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override {
        if (element != PE_IndicatorCheckBox) {
            QProxyStyle::drawPrimitive(element, option, painter, widget);
            return;
        }
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        // A one-pixel pen is centred on its path, so moving each edge in by half a pixel puts the
        // outline on whole pixels instead of smearing it over two.
        const QRectF box = QRectF(option->rect).adjusted(0.5, 0.5, -0.5, -0.5);
        painter->setPen(QPen(QColor("#343a46"), 1));
        painter->setBrush(QColor("#1e222b"));
        painter->drawRect(box);
        if (option->state & State_On) {
            QPen tick(QColor(COLOR_FG), 1.8);
            tick.setCapStyle(Qt::RoundCap);
            tick.setJoinStyle(Qt::RoundJoin);
            painter->setPen(tick);
            const qreal w = box.width();
            const qreal h = box.height();
            // The tick is placed in fractions of the box, so it scales with the indicator. For a
            // 16 by 16 indicator the box is 15 by 15, and the tick runs from (3.3, 7.8) down to
            // (6.3, 10.8) and up to (11.7, 4.2), measured from the box's corner.
            const QPointF points[] = {box.topLeft() + QPointF(0.22 * w, 0.52 * h),
                                      box.topLeft() + QPointF(0.42 * w, 0.72 * h),
                                      box.topLeft() + QPointF(0.78 * w, 0.28 * h)};
            painter->drawPolyline(points, 3);
        }
        painter->restore();
    }
};

QStyle* check_box_style() {
    // QWidget::setStyle doesn't take ownership, so one instance is shared by all the check boxes
    // and kept until the process ends. It must outlive every box that uses it.
    static CheckBoxStyle* style = new CheckBoxStyle;
    return style;
}

QCheckBox* make_check_box(const QString& text, int points, const char* color, QWidget* parent) {
    auto* box = new QCheckBox(text, parent);
    // Boxes start ticked, so both shortcuts and the final launch are opt-out.
    box->setChecked(true);
    box->setFont(installer_font("Plus Jakarta Sans", points));
    box->setStyle(check_box_style());
    box->setStyleSheet(QStringLiteral("QCheckBox { color: %1; background: %2; spacing: 8px; }"
                                      "QCheckBox:hover { color: %3; background: %2; }")
                           .arg(color, COLOR_BG, COLOR_FG));
    return box;
}

QLabel* make_label(const QString& text, const QFont& font, const char* color, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFont(font);
    label->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(color));
    return label;
}

QLabel* make_paragraphs(const QString& text, QWidget* parent) {
    auto* label = make_label(text, installer_font("Plus Jakarta Sans", 10), COLOR_FG, parent);
    label->setWordWrap(true);
    // 470 is the window's 520 less the body's margin of 25 on either side. A change to either of
    // those has to be carried over here and to the folder problem label.
    label->setFixedWidth(470);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return label;
}

}  // namespace

// The job's calls, posted to the window's thread; dropped once the window is gone.
class VostrelInstaller::JobBridge : public InstallListener {
  public:
    explicit JobBridge(VostrelInstaller* window) : window_(window) {}

    // Needs no post of its own, because the window's update_progress already queues its work and
    // may be called from any thread.
    void update_progress(const std::string& text, int value) override {
        window_->update_progress(qs(text), value);
    }
    void show_finished_screen_after(std::chrono::milliseconds delay) override {
        // job_ended runs at once, so the thread is joined and the window can be closed during the
        // delay. The timer has the window as its context, so it doesn't fire once the window is
        // destroyed.
        post([w = window_, delay] {
            w->job_ended();
            QTimer::singleShot(delay, w, [w] { w->show_finished_screen(); });
        });
    }
    void show_error_and_exit(const std::string& err_msg) override {
        // The text is converted to a QString held by the lambda, since err_msg is only a reference
        // and the queued call runs later.
        post([w = window_, text = qs(err_msg)] {
            w->job_ended();
            w->show_error_and_exit(text);
        });
    }
    void job_stopped() override {
        post([w = window_] {
            // Must come before close(): while job_running_ is still set, closeEvent would ignore
            // the request and the window would stay open.
            w->job_ended();
            w->close();
        });
    }
    // Not queued: the line is printed on the calling thread, so a replacement for host_.print has
    // to cope with calls from the job's thread.
    void print(const std::string& line) override { window_->host_.print(line); }

  private:
    template <typename F>
    void post(F&& f) {
        // The window is the context object, so Qt runs the call on its thread and removes calls
        // still pending when it is destroyed. Queued calls run in the order they were posted, so
        // progress sent before the final call is shown before it.
        QMetaObject::invokeMethod(window_, std::forward<F>(f), Qt::QueuedConnection);
    }
    VostrelInstaller* window_;
};

QString installer_font_family(const QString& wanted) {
    // Read once, on the first call, so the application object must exist by then, and families
    // added later aren't seen.
    static const QStringList installed = QFontDatabase::families();
    if (installed.contains(wanted, Qt::CaseInsensitive)) {
        return wanted;
    }
    QStringList stand_ins;
    if (wanted == QLatin1String("Space Grotesk")) {
        stand_ins = {"Bahnschrift", "URW Gothic", "Segoe UI", "DejaVu Sans", "Tahoma"};
    } else {
        stand_ins = {"Segoe UI", "DejaVu Sans", "Liberation Sans", "Tahoma"};
    }
    for (const QString& family : stand_ins) {
        if (installed.contains(family, Qt::CaseInsensitive)) {
            return family;
        }
    }
    return wanted;
}

InstallerHost InstallerHost::system(std::filesystem::path resource_dir) {
    InstallerHost host;
    host.resource_dir = std::move(resource_dir);
    host.registry = platform::current_user_registry();
    host.files = std::make_shared<InstallFiles>();
    host.pick_folder = [](QWidget* parent, const QString& title, const QString& start) {
        return QFileDialog::getExistingDirectory(parent, title, start);
    };
    host.error_box = [](QWidget* parent, const QString& title, const QString& text) {
        QMessageBox::critical(parent, title, text);
    };
    host.launch = [](const QString& program, const QString& working_dir) {
        // The started program is detached, so it goes on running after the wizard has quit.
        QProcess::startDetached(program, {}, working_dir);
    };
    host.print = [](const std::string& line) { std::cout << line << std::endl; };
    return host;
}

// The registry in host must not be null, as it is dereferenced here. The files pointer is first
// needed when the installation starts. The bridge is made before any job can exist, since the job
// takes a reference to it.
VostrelInstaller::VostrelInstaller(InstallerHost host, QWidget* parent)
    : QWidget(parent), host_(std::move(host)) {
    setWindowTitle(QStringLiteral("Vostrel Setup Wizard"));
    setFixedSize(520, 400);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor(COLOR_BG));
    setPalette(pal);
    const QString icon = file_in(host_.resource_dir, "assets/logo.ico");
    if (QFileInfo::exists(icon)) {
        setWindowIcon(QIcon(icon));
    }
    default_install_dir_ = qs(setup::default_install_dir(*host_.registry, profile_folder()));
    bridge_ = std::make_unique<JobBridge>(this);
    build_ui();
}

// Asks the job to stop and waits for its thread before any member is destroyed, because the job
// uses the host, the bridge and itself through references and raw pointers. Destroying a
// std::thread that is still joinable would also end the process.
VostrelInstaller::~VostrelInstaller() {
    if (job_) {
        job_->request_stop();
    }
    if (job_thread_.joinable()) {
        job_thread_.join();
    }
}

void VostrelInstaller::build_ui() {
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    auto* header = new QWidget(this);
    header->setObjectName(QStringLiteral("header"));
    header->setFixedHeight(90);
    header->setAutoFillBackground(true);
    QPalette hp = header->palette();
    hp.setColor(QPalette::Window, QColor(COLOR_BG_OFFSET));
    header->setPalette(hp);
    auto* band = new QHBoxLayout(header);
    band->setContentsMargins(20, 0, 0, 0);
    band->setSpacing(0);

    const QString logo_file = file_in(host_.resource_dir, "assets/logo_light.png");
    // The logo is optional: when the file is absent or can't be decoded, the header is laid out
    // without it and the texts move to the left margin.
    if (QFileInfo::exists(logo_file)) {
        QImageReader reader(logo_file);
        const QImage image = reader.read();
        if (image.isNull()) {
            host_.print("Failed to render logo: " + reader.errorString().toStdString());
        } else {
            auto* logo = new QLabel(header);
            logo->setObjectName(QStringLiteral("logo"));
            logo->setPixmap(QPixmap::fromImage(
                image.scaled(70, 70, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)));
            logo->setFixedSize(70, 70);
            band->addWidget(logo, 0, Qt::AlignVCenter);
            band->addSpacing(20);
        }
    }
    auto* texts = new QVBoxLayout;
    texts->setContentsMargins(0, 18, 0, 10);
    texts->setSpacing(2);
    texts->addWidget(make_label(QStringLiteral("Vostrel Setup"),
                                installer_font("Segoe UI", 18, true), COLOR_FG, header));
    texts->addWidget(make_label(QStringLiteral("v") + QString::fromLatin1(kVersion) +
                                    QStringLiteral(" Ingest & Verification Utility"),
                                installer_font("Segoe UI", 9), COLOR_FG_MUTED, header));
    texts->addStretch(1);
    band->addLayout(texts, 1);
    root->addWidget(header);

    auto* body = new QWidget(this);
    body->setObjectName(QStringLiteral("body"));
    body_layout_ = new QVBoxLayout(body);
    body_layout_->setContentsMargins(25, 20, 25, 20);
    body_layout_->setSpacing(0);
    root->addWidget(body, 1);

    show_welcome_screen();
}

// Puts a fresh, empty area in the body's first slot, above the buttons, and gives it all the spare
// height. A screen must call this before it creates widgets, since they take screen_area_ as their
// parent.
void VostrelInstaller::clear_screen() {
    if (screen_area_) {
        // Deletion waits for the event loop, so the old screen's widgets stay valid for the rest
        // of the current call. The QPointer members that refer to them become null once the
        // deletion has happened.
        screen_area_->deleteLater();
        body_layout_->removeWidget(screen_area_);
    }
    screen_area_ = new QWidget(this);
    body_layout_->insertWidget(0, screen_area_, 1);
}

// Builds the button row for either end of the wizard. with_cancel also picks what the primary
// button does: with it the button starts the installation, without it the button finishes the
// wizard. The caller has to add the row to the body.
QWidget* VostrelInstaller::make_controls_row(bool with_cancel, const QString& primary_text,
                                             int primary_pad) {
    auto* row = new QWidget(this);
    row->setObjectName(QStringLiteral("controls"));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    if (with_cancel) {
        cancel_button_ = new QPushButton(QStringLiteral("Cancel"), row);
        cancel_button_->setFont(installer_font("Plus Jakarta Sans", 10));
        cancel_button_->setStyleSheet(
            button_style(COLOR_BG_OFFSET, COLOR_FG, COLOR_BG_OFFSET, COLOR_FG, 20, 6));
        connect(cancel_button_, &QPushButton::clicked, this, &VostrelInstaller::cancel_clicked);
        layout->addWidget(cancel_button_);
    }
    layout->addStretch(1);
    auto* primary = new QPushButton(primary_text, row);
    primary->setFont(installer_font("Plus Jakarta Sans", 10, true));
    primary->setStyleSheet(primary_button_style(primary_pad));
    layout->addWidget(primary);
    if (with_cancel) {
        // Remembered only for the welcome row, because start_installation disables this button
        // while the row stays on view during the job.
        install_button_ = primary;
        connect(primary, &QPushButton::clicked, this, &VostrelInstaller::start_installation);
    } else {
        connect(primary, &QPushButton::clicked, this, &VostrelInstaller::finish_installation);
    }
    return row;
}

// The destination folder's field and its "Browse..." button.
QLayout* VostrelInstaller::build_folder_row() {
    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    // screen_area_ must be the new screen's area by now, so that the field goes away with that
    // screen.
    folder_field_ = new QLineEdit(default_install_dir_, screen_area_);
    folder_field_->setObjectName(QStringLiteral("folder"));
    folder_field_->setFont(installer_font("Plus Jakarta Sans", 10));
    folder_field_->setStyleSheet(QStringLiteral("QLineEdit { background: #1e222b; color: %1; "
                                                "border: 1px solid #1e222b; padding: 6px 5px; }"
                                                "QLineEdit:disabled { color: %2; }")
                                     .arg(COLOR_FG, COLOR_FG_MUTED));
    row->addWidget(folder_field_, 1);
    auto* browse = new QPushButton(QStringLiteral("Browse..."), screen_area_);
    browse->setFont(installer_font("Plus Jakarta Sans", 9));
    browse->setStyleSheet(
        button_style(COLOR_BG_OFFSET, COLOR_FG, COLOR_BG_OFFSET, COLOR_PRIMARY, 12, 4));
    connect(browse, &QPushButton::clicked, this, &VostrelInstaller::browse_folder);
    row->addWidget(browse);
    return row;
}

void VostrelInstaller::show_welcome_screen() {
    screen_ = Screen::welcome;
    clear_screen();
    auto* v = new QVBoxLayout(screen_area_);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);

    v->addWidget(make_paragraphs(
        QStringLiteral(
            "This wizard will install Vostrel on your computer.\n\nVostrel automatically "
            "monitors connected card readers and backs up geotagged photos/videos "
            "locally using SHA-256 byte-for-byte verification."),
        screen_area_));
    v->addSpacing(15);
    v->addWidget(make_label(QStringLiteral("Destination Folder:"),
                            installer_font("Plus Jakarta Sans", 9, true), COLOR_FG, screen_area_));
    v->addSpacing(5);

    v->addLayout(build_folder_row());

    folder_problem_ =
        make_label(QString(), installer_font("Plus Jakarta Sans", 9), "#ff6b6b", screen_area_);
    folder_problem_->setObjectName(QStringLiteral("folder_problem"));
    folder_problem_->setWordWrap(true);
    folder_problem_->setFixedWidth(470);
    // A hidden label takes no room in the layout, so the gap between the field and the boxes is 4
    // + 11 = 15 pixels until a problem is shown.
    folder_problem_->hide();
    v->addSpacing(4);
    v->addWidget(folder_problem_);
    v->addSpacing(11);

    desktop_box_ =
        make_check_box(QStringLiteral("Create Desktop Shortcut"), 9, COLOR_FG_MUTED, screen_area_);
    start_box_ = make_check_box(QStringLiteral("Create Start Menu Shortcut"), 9, COLOR_FG_MUTED,
                                screen_area_);
    for (QCheckBox* box : {desktop_box_.data(), start_box_.data()}) {
        v->addSpacing(3);
        v->addWidget(box);
        v->addSpacing(3);
    }
    v->addStretch(1);
    // textEdited fires for typing but not for setText, which is why browse_folder hides the
    // message itself.
    connect(folder_field_, &QLineEdit::textEdited, folder_problem_, &QLabel::hide);

    controls_ = make_controls_row(true, QStringLiteral("Install Now"), 25);
    body_layout_->addWidget(controls_);
}

void VostrelInstaller::browse_folder() {
    const QString picked =
        host_.pick_folder(this, QStringLiteral("Select Install Folder"), folder_field_->text());
    // An empty result means the picker was cancelled, so the field and any message under it stay
    // as they were.
    if (picked.isEmpty()) {
        return;
    }
    folder_field_->setText(qs(normalise_folder(picked.toStdString())));
    folder_problem_->hide();
}

// Checks the folder, copies what the user chose, swaps in the progress screen and only then starts
// the thread. A rejected folder leaves the welcome screen in place with the reason shown under the
// field.
void VostrelInstaller::start_installation() {
    // The Install button's row outlives the welcome screen, so this keeps a repeated call from
    // starting a second job over the first.
    if (screen_ != Screen::welcome) {
        return;
    }
    const std::string folder = normalise_folder(folder_field_->text().toStdString());
    if (auto problem = install_folder_problem(folder)) {
        folder_problem_->setText(qs(*problem));
        folder_problem_->show();
        return;
    }
    install_button_->setEnabled(false);
    folder_field_->setEnabled(false);
    // Kept for finish_installation, which runs after the folder field has been deleted.
    install_path_ = qs(folder);
    // The choices are read here, before clear_screen hands their check boxes over for deletion,
    // and are passed on as plain values so the job needs no widget.
    InstallChoices choices{folder, desktop_box_->isChecked(), start_box_->isChecked()};

    screen_ = Screen::progress;
    clear_screen();
    auto* v = new QVBoxLayout(screen_area_);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);
    v->addSpacing(20);
    progress_label_ =
        make_label(QStringLiteral("Installing Vostrel..."),
                   installer_font("Plus Jakarta Sans", 11, true), COLOR_FG, screen_area_);
    progress_label_->setObjectName(QStringLiteral("progress_label"));
    v->addWidget(progress_label_);
    v->addSpacing(5 + 10);
    progress_bar_ = new QProgressBar(screen_area_);
    progress_bar_->setRange(0, 100);
    progress_bar_->setValue(0);
    progress_bar_->setTextVisible(false);
    progress_bar_->setFixedHeight(15);
    progress_bar_->setStyleSheet(QStringLiteral("QProgressBar { background: %1; border: none; }"
                                                "QProgressBar::chunk { background: %2; }")
                                     .arg(COLOR_BG_OFFSET, COLOR_PRIMARY));
    v->addWidget(progress_bar_);
    v->addSpacing(10);
    v->addStretch(1);

    job_ = std::make_unique<InstallJob>(choices, host_.resource_dir, *host_.registry, *host_.files,
                                        *bridge_);
    // Set before the thread starts, so that a close request from here on is held back. It needs no
    // lock, because the job's ending also reaches it through a call queued to this thread.
    job_running_ = true;
    // The raw pointer stays valid because job_ is kept until the destructor has joined the thread.
    job_thread_ = std::thread([job = job_.get()] { job->run_install_job(); });
}

void VostrelInstaller::update_progress(const QString& text, int value) {
    QMetaObject::invokeMethod(
        this,
        [this, text] {
            // Once cancelling has begun, late texts from the job are dropped so they don't
            // overwrite the cancelling message. The bar still follows the job. Both checks are
            // made when the call runs, not when it is queued, as the screen may have changed in
            // between.
            if (progress_label_ && !closing_) {
                progress_label_->setText(text);
            }
        },
        Qt::QueuedConnection);
    QMetaObject::invokeMethod(
        this,
        [this, value] {
            if (progress_bar_) {
                progress_bar_->setValue(value);
            }
        },
        Qt::QueuedConnection);
}

void VostrelInstaller::show_error_and_exit(const QString& err_msg) {
    host_.error_box(this, QStringLiteral("Setup Error"),
                    QStringLiteral("Installation failed: %1").arg(err_msg));
    // Goes through because the bridge has already called job_ended. Otherwise closeEvent would
    // refuse it.
    close();
}

void VostrelInstaller::show_finished_screen() {
    // The window may have been closed during the delay before this call, and a closed wizard must
    // not build another screen.
    if (closing_) {
        return;
    }
    screen_ = Screen::finished;
    clear_screen();
    if (controls_) {
        body_layout_->removeWidget(controls_);
        // The old row takes Cancel and Install with it, so their QPointers clear themselves.
        // controls_ is a plain pointer and is given the new row below.
        controls_->deleteLater();
    }
    auto* v = new QVBoxLayout(screen_area_);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);
    v->addSpacing(10);
    auto* title =
        make_label(QStringLiteral("Setup Completed"), installer_font("Space Grotesk", 16, true),
                   COLOR_PRIMARY, screen_area_);
    title->setObjectName(QStringLiteral("finished_title"));
    v->addWidget(title);
    v->addSpacing(5 + 10);
    v->addWidget(make_paragraphs(
        QStringLiteral("Vostrel has been installed successfully on your computer.\n\nStart the app "
                       "from the Start Menu, Desktop, or open the app folder."),
        screen_area_));
    v->addSpacing(10 + 15);
    launch_box_ = make_check_box(QStringLiteral("Launch Vostrel now"), 10, COLOR_FG, screen_area_);
    v->addWidget(launch_box_);
    v->addSpacing(15);
    v->addStretch(1);

    controls_ = make_controls_row(false, QStringLiteral("Finish"), 35);
    body_layout_->addWidget(controls_);
}

void VostrelInstaller::finish_installation() {
    // The pointer is tested first, since the box exists only on the finished screen. The program
    // starts with the installed folder as its working directory.
    if (launch_box_ && launch_box_->isChecked()) {
        const std::string folder = install_path_.toStdString();
        host_.launch(qs(join_path(folder, "Vostrel.exe")), install_path_);
    }
    close();
}

void VostrelInstaller::cancel_clicked() {
    // Takes the same path as the window's close button, so closeEvent alone decides whether to
    // close now or to wait for the job.
    close();
}

// Runs on the window's thread as the first step of each of the job's final calls. The joinable
// test makes a second call harmless, and clearing the flag is what lets the window close.
void VostrelInstaller::job_ended() {
    job_running_ = false;
    if (job_thread_.joinable()) {
        job_thread_.join();  // its last call was this post: it is ending
    }
}

// While the job runs, Cancel and the close button stop it before its next step; the window
// closes once the job has stopped, so that no file is left half copied.
void VostrelInstaller::closeEvent(QCloseEvent* event) {
    if (job_running_) {
        event->ignore();
        // Only the first request asks the job to stop. Further clicks are ignored until it reports
        // back and the bridge closes the window.
        if (!closing_) {
            closing_ = true;
            job_->request_stop();
            if (progress_label_) {
                progress_label_->setText(QStringLiteral("Cancelling after the current step..."));
            }
            if (cancel_button_) {
                cancel_button_->setEnabled(false);
            }
        }
        return;
    }
    // Also set on an ordinary close, so that a finished screen still waiting on its timer isn't
    // built afterwards.
    closing_ = true;
    event->accept();
}

}  // namespace vostrel::setup
