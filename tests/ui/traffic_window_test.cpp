#include "ui/traffic_window.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QEvent>

#include "dialog_fixture.h"
#include "ui_wait.h"

using uitest::DialogTest;

namespace {

TEST(TrafficLayout, ColumnsAndGapsFromTheClientSize) {
    const struct {
        QSize client;
        int column;
        int labelHeight;
    } cases[] = {
        {{400, 60}, 123, 13},  // inner 380 x 50
        {{100, 20}, 23, 1},    // inner 80 x 10
        {{31, 16}, 0, 0},      // inner 11 x 6
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.client.width());
        const TrafficLayout l = ComputeTrafficLayout(QRect(QPoint(0, 0), c.client));
        const int innerBottom = c.client.height() - 4;
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(l.labels[i].left(), 10 + i * (c.column + 10));
            EXPECT_EQ(l.labels[i].top(), 6);
            EXPECT_EQ(l.labels[i].width(), c.column);
            EXPECT_EQ(l.labels[i].height(), c.labelHeight);
            EXPECT_EQ(l.values[i].left(), l.labels[i].left());
            EXPECT_EQ(l.values[i].width(), c.column);
            EXPECT_EQ(l.values[i].top(), 6 + c.labelHeight + 6);
            EXPECT_EQ(l.values[i].top() + l.values[i].height(), innerBottom);
        }
        // 10 px between neighbours.
        EXPECT_EQ(l.labels[1].left() - (l.labels[0].left() + l.labels[0].width()), 10);
        EXPECT_EQ(l.labels[2].left() - (l.labels[1].left() + l.labels[1].width()), 10);
    }
}

class PaintCounter : public QObject {
public:
    int paints = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++paints;
        return false;
    }
};

class TrafficWindowTest : public DialogTest {
protected:
    CNodeInfo* AddCurrentNode() {
        NodeParams p;
        p.host = "192.0.2.1";
        p.port = 1080;
        CNodeInfo* node = Store()->AddNodeFromRecord(kNodeSourceLocal, p);
        Store()->SelectNode(node->GetId());
        return node;
    }
};

TEST_F(TrafficWindowTest, WithoutCurrentNodeTheFiguresStayAtZero) {
    CDialogTraffic window;
    EXPECT_TRUE(window.TimerRunning());
    EXPECT_EQ(window.LabelFont().family(), "Arial");
    EXPECT_EQ(window.LabelFont().pixelSize(), 14);
    EXPECT_EQ(window.ValueFont().pixelSize(), 18);
    EXPECT_EQ(window.ValueFont().weight(), 932);
    // A node with traffic, but not the current one.
    NodeParams p;
    p.host = "192.0.2.1";
    p.port = 1080;
    Store()->AddNodeFromRecord(kNodeSourceLocal, p)->AddDownloadBytes(4096);
    window.SetConnectedQuery([] { return true; });
    EXPECT_FALSE(window.Refresh());
    EXPECT_EQ(window.TotalText(), "0 B");
    EXPECT_EQ(window.SpeedText(), "0 B/s");
    EXPECT_EQ(window.ConnectionCount(), 0u);
}

TEST_F(TrafficWindowTest, IdleShowsTheTotalButNoSpeed) {
    CNodeInfo* node = AddCurrentNode();
    node->AddDownloadBytes(1000);
    node->AddBytes(5000);
    CDialogTraffic window;
    bool connected = false;
    window.SetConnectedQuery([&] { return connected; });
    EXPECT_TRUE(window.Refresh());
    std::wstring total;
    Store()->ShowTotalTraffic(total);
    EXPECT_EQ(window.TotalText(), QString::fromStdWString(total));
    EXPECT_NE(window.TotalText(), "0 B");
    EXPECT_EQ(window.SpeedText(), "0 B/s");

    connected = true;
    std::wstring speed;
    node->ShowSpeed(speed);
    window.Refresh();
    EXPECT_EQ(window.SpeedText(), QString::fromStdWString(speed));
}

TEST_F(TrafficWindowTest, RepaintsOnlyWhenAFigureChanged) {
    CNodeInfo* node = AddCurrentNode();
    CDialogTraffic window;
    window.resize(400, 60);
    PaintCounter counter;
    window.installEventFilter(&counter);
    window.show();
    ASSERT_TRUE(uitest::WaitUntil([&] { return counter.paints > 0; }));
    QApplication::processEvents();
    const int before = counter.paints;

    EXPECT_FALSE(window.Refresh());
    QApplication::processEvents();
    EXPECT_EQ(counter.paints, before);

    node->AddUploadBytes(2048);
    EXPECT_TRUE(window.Refresh());
    ASSERT_TRUE(uitest::WaitUntil([&] { return counter.paints > before; }));
    const int after = counter.paints;
    EXPECT_FALSE(window.Refresh());
    QApplication::processEvents();
    EXPECT_EQ(counter.paints, after);
}

TEST_F(TrafficWindowTest, PaintsBackgroundLabelsAndValues) {
    AddCurrentNode();
    CDialogTraffic window;
    window.resize(400, 60);
    const QImage image = window.grab().toImage();
    // The corner is the background; label and value cells hold their colours somewhere.
    EXPECT_EQ(image.pixel(1, 1), CDialogTraffic::kBackground);
    const TrafficLayout l = ComputeTrafficLayout(window.rect());
    bool white = false;
    for (int y = l.values[0].top(); y < l.values[0].bottom() && !white; ++y)
        for (int x = l.values[0].left(); x < l.values[0].right() && !white; ++x)
            white = QColor(image.pixel(x, y)).lightness() > 200;
    EXPECT_TRUE(white) << "no value text painted";
}

}  // namespace
