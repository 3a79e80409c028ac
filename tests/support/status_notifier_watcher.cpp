// status_notifier_watcher: the notification area and the notification server of a test's desktop,
// on the session bus of $DBUS_SESSION_BUS_ADDRESS.  It stands in for a panel: tray icons register
// with it (org.kde.StatusNotifierWatcher), balloons reach it (org.freedesktop.Notifications).
// What happens is written to standard output, one line each:
//   ready                    both names are owned
//   item <service>           a tray icon registered
//   notify <summary>\t<body> a balloon was shown
// It runs until it is ended by a signal.
#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusMessage>
#include <QStringList>
#include <QVariantMap>

#include <csignal>
#include <cstdio>

namespace {

void Say(const QString& line) {
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

// Each registered item's service name; a sender that registers a path is taken by its own name.
class Watcher : public QObject, protected QDBusContext {
    Q_OBJECT

public:
    QStringList items;

public slots:
    void RegisterStatusNotifierItem(const QString& service) {
        const QString name = service.startsWith('/') ? message().service() : service;
        if (!items.contains(name)) items.push_back(name);
        Say("item " + name);
        emit StatusNotifierItemRegistered(name);
    }
    void RegisterStatusNotifierHost(const QString&) { emit StatusNotifierHostRegistered(); }

signals:
    void StatusNotifierItemRegistered(const QString& service);
    void StatusNotifierItemUnregistered(const QString& service);
    void StatusNotifierHostRegistered();
};

class WatcherAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ RegisteredStatusNotifierItems)
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ IsStatusNotifierHostRegistered)
    Q_PROPERTY(int ProtocolVersion READ ProtocolVersion)

public:
    explicit WatcherAdaptor(Watcher* watcher) : QDBusAbstractAdaptor(watcher), watcher_(watcher) {
        setAutoRelaySignals(true);
    }
    QStringList RegisteredStatusNotifierItems() const { return watcher_->items; }
    bool IsStatusNotifierHostRegistered() const { return true; }
    int ProtocolVersion() const { return 0; }

public slots:
    void RegisterStatusNotifierItem(const QString& service) { watcher_->RegisterStatusNotifierItem(service); }
    void RegisterStatusNotifierHost(const QString& service) { watcher_->RegisterStatusNotifierHost(service); }

signals:
    void StatusNotifierItemRegistered(const QString& service);
    void StatusNotifierItemUnregistered(const QString& service);
    void StatusNotifierHostRegistered();

private:
    Watcher* watcher_;
};

class Notifications : public QObject {
    Q_OBJECT
};

class NotificationsAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    explicit NotificationsAdaptor(Notifications* parent) : QDBusAbstractAdaptor(parent) {}

public slots:
    uint Notify(const QString&, uint replacesId, const QString&, const QString& summary, const QString& body,
                const QStringList&, const QVariantMap&, int) {
        Say("notify " + summary + "\t" + body);
        return replacesId ? replacesId : ++last_;
    }
    QStringList GetCapabilities() { return {"body"}; }
    QString GetServerInformation(QString& vendor, QString& version, QString& specVersion) {
        vendor = "Zorvane tests";
        version = "1";
        specVersion = "1.2";
        return "status_notifier_watcher";
    }
    void CloseNotification(uint) {}

signals:
    void NotificationClosed(uint id, uint reason);
    void ActionInvoked(uint id, const QString& action);

private:
    uint last_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    std::signal(SIGTERM, SIG_DFL);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        std::fprintf(stderr, "status_notifier_watcher: no session bus\n");
        return 1;
    }
    Watcher watcher;
    new WatcherAdaptor(&watcher);
    Notifications notifications;
    new NotificationsAdaptor(&notifications);
    if (!bus.registerObject("/StatusNotifierWatcher", &watcher) ||
        !bus.registerObject("/org/freedesktop/Notifications", &notifications) ||
        !bus.registerService("org.kde.StatusNotifierWatcher") ||
        !bus.registerService("org.freedesktop.Notifications")) {
        std::fprintf(stderr, "status_notifier_watcher: %s\n", bus.lastError().message().toUtf8().constData());
        return 1;
    }
    Say("ready");
    return app.exec();
}

#include "status_notifier_watcher.moc"
