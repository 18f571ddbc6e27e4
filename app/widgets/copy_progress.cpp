#include "app/widgets/copy_progress.h"

#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

#include "app/theme/theme.h"
#include "engine/copy_progress.h"

namespace vostrel::app {

CopyProgressPanel::CopyProgressPanel(QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("copy_progress"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 0, 10, 10);
    layout->setSpacing(4);
    title_ = new QLabel(this);
    title_->setObjectName(QStringLiteral("copy_progress_title"));
    title_->setTextFormat(Qt::PlainText);
    QFont bold = title_->font();
    bold.setBold(true);
    title_->setFont(bold);
    layout->addWidget(title_);
    bar_ = new QProgressBar(this);
    bar_->setObjectName(QStringLiteral("copy_progress_bar"));
    bar_->setRange(0, 1000);
    bar_->setTextVisible(false);
    bar_->setFixedHeight(12);
    layout->addWidget(bar_);
    detail_ = new QLabel(this);
    detail_->setObjectName(QStringLiteral("copy_progress_detail"));
    detail_->setTextFormat(Qt::PlainText);
    layout->addWidget(detail_);
    setVisible(false);  // until the first card
}

void CopyProgressPanel::show_progress(const engine::CopyProgress& p) {
    label_ = QString::fromStdString(p.label);
    QString title =
        label_ + QStringLiteral(" \u2192 ") + QString::fromStdString(p.destination.string());
    if (p.destination_count > 1) {
        title += QStringLiteral("  (destination %1 of %2)")
                     .arg(p.destination_index)
                     .arg(p.destination_count);
    }
    title_->setText(title);
    title_->setToolTip(title);
    int value = 1000;
    if (p.bytes_total > 0) {
        value = static_cast<int>(static_cast<double>(std::min(p.bytes_done, p.bytes_total)) * 1000 /
                                 static_cast<double>(p.bytes_total));
    } else if (p.files_total > 0) {
        value = static_cast<int>(p.files_done * 1000 / p.files_total);
    }
    bar_->setValue(value);
    detail_->setText(QString::fromStdString(engine::progress_text(p)));
    setVisible(true);
    ++updates_;
    emit progress_shown(p);
}

void CopyProgressPanel::show_result(const QString& label, const QString& status,
                                    std::optional<std::int64_t> files_imported,
                                    const std::optional<QString>& verification) {
    if (label != label_ && isVisible() && status != QLatin1String("Completed")) {
        return;
    }
    label_ = label;
    if (status == QLatin1String("Completed")) {
        const std::int64_t n = files_imported.value_or(0);
        QString text = label + QStringLiteral(": done \u00b7 %1 %2 copied")
                                   .arg(n)
                                   .arg(n == 1 ? QStringLiteral("file") : QStringLiteral("files"));
        if (verification && !verification->isEmpty()) {
            text += QStringLiteral(" \u00b7 verification ") + *verification;
        }
        title_->setText(text);
        title_->setToolTip(text);
        bar_->setValue(1000);
    } else if (status == QLatin1String("Error")) {
        const QString text =
            label + QStringLiteral(": stopped with an error (see the Activity Log)");
        title_->setText(text);
        title_->setToolTip(text);
    } else {
        return;
    }
    setVisible(true);
}

void CopyProgressPanel::apply_theme(const QString& theme) {
    const ThemePalette& pal = theme_palette(theme);
    const QString chunk = normalize_theme(theme) == QLatin1String("dark")
                              ? QStringLiteral("#3a9d5d")
                              : QStringLiteral("#1e7a3c");
    setStyleSheet(QStringLiteral("QLabel { color: %1; }"
                                 "QProgressBar { background: %2; border: 1px solid %3; "
                                 "border-radius: 3px; }"
                                 "QProgressBar::chunk { background: %4; border-radius: 2px; }")
                      .arg(pal.foreground, pal.log_field, pal.log_border, chunk));
}

QString CopyProgressPanel::title_text() const {
    return title_->text();
}

QString CopyProgressPanel::detail_text() const {
    return detail_->text();
}

int CopyProgressPanel::bar_value() const {
    return bar_->value();
}

}  // namespace vostrel::app
