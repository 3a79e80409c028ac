// Text logs: CAutoRichEditCtrl appends coloured text to a read-only rich text control and keeps
// the newest line in view; CDialogShowLogs is the "Action logs" window over a copy of the lines.
#pragma once

#include <QColor>
#include <QFont>
#include <QTextBlockFormat>
#include <QTextEdit>

#include <string>
#include <vector>

#include "ui/skin_dialog.h"

class CAutoRichEditCtrl : public QTextEdit {
    Q_OBJECT

public:
    explicit CAutoRichEditCtrl(QWidget* parent = nullptr);
    ~CAutoRichEditCtrl() override;

    // Font, paragraph indents (100 twips each side), at least 300 twips from line to line.
    void InitLog();
    // The text at the end in that colour ("\r\n" ends a line), then the view at the bottom.
    void AppendText(const QString& text, const QColor& colour);

    // The paragraph measures in pixels at 96 dots per inch.
    static constexpr int kIndentPx = 100 * 96 / 1440;
    static constexpr int kLineSpacingPx = 300 * 96 / 1440;

private:
    QFont font_;
    QTextBlockFormat paragraph_;
    bool hasParagraph_ = false;
};

class CDialogShowLogs : public CSkinDialog {
    Q_OBJECT

public:
    // The lines stay the caller's; they are read while the window initialises.
    CDialogShowLogs(const std::vector<std::wstring>* lines, QWidget* parent = nullptr);
    ~CDialogShowLogs() override;

    // Fills the log once; exec() and show() do it when nobody did.
    void InitDialog();
    CAutoRichEditCtrl* log() const { return log_; }

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void PlaceLog();

    const std::vector<std::wstring>* lines_;
    CAutoRichEditCtrl* log_;
    bool initialised_ = false;
};
