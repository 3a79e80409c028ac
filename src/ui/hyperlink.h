// A text that opens its address in the desktop user's browser when clicked; a failure beeps and
// says so.
#pragma once

#include <QLabel>
#include <QString>

class CHyperLink : public QLabel {
    Q_OBJECT

public:
    explicit CHyperLink(QWidget* parent = nullptr);

    void SetURL(const QString& url);
    QString GetURL() const { return url_; }

    // Opens the address (platform OpenUrl): above 32 when the browser was started, else a failure
    // code in the shell's manner (31 an address we do not open, 5 no desktop user to open it as,
    // 2 no xdg-open, 0 it could not be started).
    static int GotoURL(const QString& url);

signals:
    void linkOpened(const QString& url);
    void openFailed(const QString& url, int code);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void SetVisited(bool visited);

    QString url_;
    bool pressed_ = false;
};
