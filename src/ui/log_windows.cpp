#include "ui/log_windows.h"

#include <QScrollBar>
#include <QTextBlockFormat>
#include <QTextCharFormat>
#include <QTextCursor>

#include "foundation/language.h"

// ---- CAutoRichEditCtrl ----

CAutoRichEditCtrl::CAutoRichEditCtrl(QWidget* parent) : QTextEdit(parent), font_(QStringLiteral("Arial")) {
    font_.setPointSize(11);
    setReadOnly(true);
    setAcceptRichText(false);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
}

CAutoRichEditCtrl::~CAutoRichEditCtrl() = default;

void CAutoRichEditCtrl::InitLog() {
    setFont(font_);
    document()->setDefaultFont(font_);
    paragraph_ = QTextBlockFormat();
    paragraph_.setLeftMargin(kIndentPx);
    paragraph_.setRightMargin(kIndentPx);
    paragraph_.setTextIndent(0);
    paragraph_.setLineHeight(kLineSpacingPx, QTextBlockFormat::MinimumHeight);
    QTextCursor cursor(document());
    cursor.select(QTextCursor::Document);
    cursor.mergeBlockFormat(paragraph_);
    hasParagraph_ = true;
}

void CAutoRichEditCtrl::AppendText(const QString& text, const QColor& colour) {
    try {
        QString t = text;
        t.replace(QLatin1String("\r\n"), QLatin1String("\n"));
        QTextCursor cursor(document());
        cursor.movePosition(QTextCursor::End);
        // Also after the log was emptied, which drops the paragraph format.
        if (hasParagraph_) cursor.mergeBlockFormat(paragraph_);
        QTextCharFormat format;
        format.setForeground(colour);
        cursor.insertText(t, format);
        setTextCursor(cursor);
        ensureCursorVisible();
        verticalScrollBar()->setValue(verticalScrollBar()->maximum());
    } catch (...) {
        // A log line is not worth a crash.
    }
}

// ---- CDialogShowLogs ----

namespace {
// The window's client size: 297 x 203 dialog units.
constexpr QSize kLogClientSize(446, 330);
}  // namespace

CDialogShowLogs::CDialogShowLogs(const std::vector<std::wstring>* lines, QWidget* parent)
    : CSkinDialog(parent), lines_(lines) {
    setWindowTitle(QStringLiteral("Show logs"));
    log_ = new CAutoRichEditCtrl(this);
    ResizeClient(kLogClientSize);
    PlaceLog();
}

CDialogShowLogs::~CDialogShowLogs() = default;

void CDialogShowLogs::InitDialog() {
    if (initialised_) return;
    initialised_ = true;
    PlaceLog();
    log_->InitLog();
    if (lines_ != nullptr) {
        for (const std::wstring& line : *lines_) {
            log_->AppendText(QString::fromStdWString(line), Qt::black);
            log_->AppendText(QStringLiteral("\r\n"), Qt::black);
        }
    }
    setWindowTitle(QString::fromUtf8(Gettext("Action logs")));
}

void CDialogShowLogs::PlaceLog() {
    const QRect client = contentsRect();
    log_->setGeometry(client.adjusted(0, 0, -2, -2));
}

void CDialogShowLogs::showEvent(QShowEvent* event) {
    InitDialog();
    CSkinDialog::showEvent(event);
}

void CDialogShowLogs::resizeEvent(QResizeEvent* event) {
    CSkinDialog::resizeEvent(event);
    PlaceLog();
}
