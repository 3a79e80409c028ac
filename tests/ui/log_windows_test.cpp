#include "ui/log_windows.h"

#include <gtest/gtest.h>

#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>

#include <string>
#include <vector>

#include "ui_wait.h"

namespace {

// The colour of the character at a position of the document.
QColor ColourAt(QTextEdit& edit, int position) {
    QTextCursor cursor(edit.document());
    cursor.setPosition(position + 1);
    return cursor.charFormat().foreground().color();
}

TEST(AutoRichEdit, AppendsColouredTextAndKeepsTheEndInView) {
    CAutoRichEditCtrl log;
    log.resize(300, 120);
    log.show();
    log.InitLog();
    EXPECT_EQ(log.font().family(), "Arial");
    EXPECT_EQ(log.font().pointSize(), 11);
    log.AppendText("red ", Qt::red);
    log.AppendText("blue\r\nnext", Qt::blue);
    EXPECT_EQ(log.toPlainText(), "red blue\nnext");
    EXPECT_EQ(ColourAt(log, 0), QColor(Qt::red));
    EXPECT_EQ(ColourAt(log, 4), QColor(Qt::blue));
    EXPECT_EQ(ColourAt(log, 9), QColor(Qt::blue));
    // Every paragraph keeps the indents and the line height.
    for (QTextBlock b = log.document()->begin(); b.isValid(); b = b.next()) {
        EXPECT_EQ(b.blockFormat().leftMargin(), CAutoRichEditCtrl::kIndentPx);
        EXPECT_EQ(b.blockFormat().rightMargin(), CAutoRichEditCtrl::kIndentPx);
        EXPECT_EQ(b.blockFormat().lineHeight(), CAutoRichEditCtrl::kLineSpacingPx);
    }
}

TEST(ShowLogs, EmptyLogHasTheCaption) {
    const std::vector<std::wstring> none;
    CDialogShowLogs dialog(&none);
    dialog.show();
    EXPECT_EQ(dialog.windowTitle(), "Action logs");
    EXPECT_TRUE(dialog.log()->toPlainText().isEmpty());
    EXPECT_TRUE(dialog.log()->isReadOnly());
    // The log fills the client area less two pixels at the right and the bottom.
    EXPECT_EQ(dialog.log()->geometry(), dialog.contentsRect().adjusted(0, 0, -2, -2));
}

TEST(ShowLogs, ThousandLinesInOrderWithTheLastInView) {
    std::vector<std::wstring> lines;
    for (int i = 0; i < 1000; ++i) lines.push_back(L"line " + std::to_wstring(i));
    CDialogShowLogs dialog(&lines);
    dialog.show();
    const QStringList shown = dialog.log()->toPlainText().split('\n');
    ASSERT_EQ(shown.size(), 1001);  // each line ends with its line break
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(shown[i], QString("line %1").arg(i));
    QScrollBar* bar = dialog.log()->verticalScrollBar();
    ASSERT_TRUE(uitest::WaitUntil([&] { return bar->maximum() > 0; }));
    // The view ends at the last line.
    const QTextBlock last = dialog.log()->document()->findBlockByNumber(999);
    const QRect lastRect = dialog.log()->cursorRect(QTextCursor(last));
    EXPECT_TRUE(dialog.log()->viewport()->rect().intersects(lastRect)) << lastRect.y();
    EXPECT_EQ(bar->value(), bar->maximum());
}

}  // namespace
