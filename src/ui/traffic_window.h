// CDialogTraffic: the main window's strip of three figures (total traffic, live speed of the
// current node, live connections), refreshed once a second and painted only when one changed.
#pragma once

#include <QColor>
#include <QDialog>
#include <QFont>
#include <QRect>
#include <QString>

#include <functional>

class QTimer;

// Where the three labels and the three values go in a client rectangle.
struct TrafficLayout {
    QRect labels[3];
    QRect values[3];
};
TrafficLayout ComputeTrafficLayout(const QRect& client);

class CDialogTraffic : public QDialog {
    Q_OBJECT

public:
    static constexpr int kRefreshTimerId = 3526;
    static constexpr int kRefreshMs = 1000;
    static constexpr QRgb kBackground = 0xFF393D40;   // 57, 61, 64
    static constexpr QRgb kLabelColour = 0xFF778489;  // 119, 132, 137

    explicit CDialogTraffic(QWidget* parent = nullptr);
    ~CDialogTraffic() override;

    // Whether the application is connected (the live speed reads "0 B/s" otherwise); the main
    // window hands in its connection state.  Not connected until one is set.
    void SetConnectedQuery(std::function<bool()> connected) { connected_ = std::move(connected); }

    // One refresh, as the timer does it; true when a figure changed (the window then repaints).
    bool Refresh();

    const QString& TotalText() const { return total_; }
    const QString& SpeedText() const { return speed_; }
    unsigned ConnectionCount() const { return connections_; }
    const QFont& LabelFont() const { return labelFont_; }
    const QFont& ValueFont() const { return valueFont_; }
    bool TimerRunning() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QTimer* timer_;
    QString total_;
    QString speed_;
    unsigned connections_ = 0;
    QString labels_[3];
    QFont labelFont_;
    QFont valueFont_;
    std::function<bool()> connected_;
};
