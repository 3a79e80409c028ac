// Whether a status line shows the start of its text, as the user sees it: over the width of the
// start its picture is the picture of the same line holding the start alone.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLineEdit>
#include <QString>

namespace uitest {

inline ::testing::AssertionResult ShowsTheStart(QLineEdit* line, const QString& start) {
    const QString whole = line->text();
    if (!whole.startsWith(start)) return ::testing::AssertionFailure() << "the text does not begin with the start";
    const int cursor = line->cursorPosition();
    const QImage shown = line->grab().toImage();
    line->setText(start);
    line->setCursorPosition(cursor < start.size() ? cursor : 0);
    const QImage alone = line->grab().toImage();
    line->setText(whole);
    line->setCursorPosition(cursor);
    // The start is drawn a few pixels in from the left edge: its last glyph may lie past this.
    const int width = std::min(shown.width(), line->fontMetrics().horizontalAdvance(start));
    for (int y = 0; y < shown.height(); ++y)
        for (int x = 0; x < width; ++x)
            if (shown.pixel(x, y) != alone.pixel(x, y))
                return ::testing::AssertionFailure()
                       << "another part of the text is in view (pixel " << x << "," << y << ")";
    return ::testing::AssertionSuccess();
}

}  // namespace uitest
