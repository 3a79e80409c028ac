#include "ui/traffic_window.h"

#include <QPainter>
#include <QPixmap>
#include <QTimer>

#include "account/node_store.h"
#include "foundation/language.h"
#include "proxy/node_info.h"
#include "proxy/proxy_service.h"

namespace {

constexpr int kGap = 10;

QFont ArialFont(int pixelHeight, int weight) {
    QFont font(QStringLiteral("Arial"));
    font.setPixelSize(pixelHeight);
    font.setWeight(static_cast<QFont::Weight>(weight));
    font.setStyleHint(QFont::SansSerif);
    return font;
}

// Single line, no prefix processing, an ellipsis when it does not fit, not clipped.
void DrawCellText(QPainter& painter, const QRect& rect, const QString& text) {
    const QString shown = painter.fontMetrics().elidedText(text, Qt::ElideRight, rect.width());
    painter.drawText(rect, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine | Qt::TextDontClip, shown);
}

}  // namespace

TrafficLayout ComputeTrafficLayout(const QRect& client) {
    // Edges as the window system counts them: right and bottom just outside.
    const int left = client.left() + 10;
    const int right = client.left() + client.width() - 10;
    const int top = client.top() + 6;
    const int bottom = client.top() + client.height() - 4;
    const int column = (right - left - kGap) / 3;
    const int labelHeight = (bottom - top - 6) * 30 / 100;
    TrafficLayout layout;
    int x = left;
    for (int i = 0; i < 3; ++i) {
        layout.labels[i] = QRect(x, top, column, labelHeight);
        const int valueTop = top + labelHeight + 6;
        layout.values[i] = QRect(x, valueTop, column, bottom - valueTop);
        x += column + kGap;
    }
    return layout;
}

CDialogTraffic::CDialogTraffic(QWidget* parent)
    : QDialog(parent),
      timer_(new QTimer(this)),
      total_(QStringLiteral("0 B")),
      speed_(QStringLiteral("0 B/s")),
      labelFont_(ArialFont(14, 400)),
      valueFont_(ArialFont(18, 932)) {
    // A child over the main window's placeholder.
    setWindowFlags(Qt::Widget);
    labels_[0] = QString::fromUtf8(Gettext("Traffic Statistics:"));
    labels_[1] = QString::fromUtf8(Gettext("Live Speed:"));
    labels_[2] = QString::fromUtf8(Gettext("Connections:"));
    // Painted in one piece from a buffer: nothing erases underneath.
    setAttribute(Qt::WA_OpaquePaintEvent);
    connect(timer_, &QTimer::timeout, this, [this] { Refresh(); });
    timer_->start(kRefreshMs);
}

CDialogTraffic::~CDialogTraffic() {
    timer_->stop();
}

bool CDialogTraffic::TimerRunning() const {
    return timer_->isActive();
}

bool CDialogTraffic::Refresh() {
    CNodeMgr* store = CNodeMgr::GetInstance();
    CNodeInfo* node = store->GetCurrentNode();
    if (node == nullptr) return false;
    const unsigned connections = static_cast<unsigned>(GetActiveSessionCount());
    std::wstring total;
    store->ShowTotalTraffic(total);
    std::wstring speed = L"0 B/s";
    if (connected_ && connected_()) node->ShowSpeed(speed);
    bool changed = false;
    if (connections != connections_) {
        connections_ = connections;
        changed = true;
    }
    const QString totalText = QString::fromStdWString(total);
    if (totalText != total_) {
        total_ = totalText;
        changed = true;
    }
    const QString speedText = QString::fromStdWString(speed);
    if (speedText != speed_) {
        speed_ = speedText;
        changed = true;
    }
    if (changed) update();
    return changed;
}

void CDialogTraffic::paintEvent(QPaintEvent*) {
    const QRect client = rect();
    QPixmap buffer(client.size() * devicePixelRatioF());
    buffer.setDevicePixelRatio(devicePixelRatioF());
    {
        QPainter painter(&buffer);
        painter.fillRect(client, QColor::fromRgb(kBackground));
        painter.setBackgroundMode(Qt::TransparentMode);
        const TrafficLayout layout = ComputeTrafficLayout(client);
        painter.setFont(labelFont_);
        painter.setPen(QColor::fromRgb(kLabelColour));
        for (int i = 0; i < 3; ++i) DrawCellText(painter, layout.labels[i], labels_[i]);
        painter.setFont(valueFont_);
        painter.setPen(Qt::white);
        const QString values[3] = {total_, speed_, QString::number(connections_)};
        for (int i = 0; i < 3; ++i) DrawCellText(painter, layout.values[i], values[i]);
    }
    QPainter screen(this);
    screen.drawPixmap(0, 0, buffer);
}
