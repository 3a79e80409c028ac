// How a window's client area is used: the highest stretch of it, top to bottom, that none of the
// given rectangles (the shown controls) covers.
#pragma once

#include <QRect>
#include <QWidget>

#include <algorithm>
#include <utility>
#include <vector>

namespace uitest {

inline int LargestEmptyBand(const QWidget& window, const std::vector<QRect>& covered) {
    std::vector<std::pair<int, int>> spans;
    for (const QRect& r : covered) spans.push_back({r.top(), r.bottom() + 1});
    std::sort(spans.begin(), spans.end());
    int reached = window.contentsRect().top(), largest = 0;
    for (const auto& [top, bottom] : spans) {
        largest = std::max(largest, top - reached);
        reached = std::max(reached, bottom);
    }
    return std::max(largest, window.contentsRect().bottom() + 1 - reached);
}

}  // namespace uitest
