// The application object of Ostrel: runs the whole life of the process from InitInstance.
#pragma once

#include <atomic>
#include <memory>

class QApplication;
class QWidget;
class DialogVelkoBase;

class CLantrovaApp {
public:
    enum ConnectionState { kIdle = 0, kConnecting = 1, kDisconnecting = 2, kConnected = 3 };

    CLantrovaApp();
    virtual ~CLantrovaApp();
    CLantrovaApp(const CLantrovaApp&) = delete;
    CLantrovaApp& operator=(const CLantrovaApp&) = delete;

    // Builds the Qt application, runs InitInstance and ExitInstance; returns the exit status.
    int Run(int argc, char** argv);

    virtual bool InitInstance();
    virtual int ExitInstance();
    // The core start-up; false ends the process.
    bool InitCore();

    bool IsIdle() const { return state_.load() == kIdle; }
    bool IsConnecting() const { return state_.load() == kConnecting; }
    bool IsDisconnecting() const { return state_.load() == kDisconnecting; }
    bool IsConnected() const { return state_.load() == kConnected; }
    void SetConnectionState(int state) { state_.store(state); }
    int GetConnectionState() const { return state_.load(); }

    // Number of TAP adapters found; 0 or less means none is installed.
    std::atomic<int> m_nTapAdapterCount{0};

    // The window a second start brings to the front: the login window, then the main window.
    void SetMainWindow(QWidget* window);
    QWidget* GetMainWindow() const { return mainWindow_; }

    // Exit status of the process (0 unless start-up failed).
    int ExitCode() const { return exitCode_; }

private:
    bool CheckSingleInstance();
    // What an earlier run may have left in the network configuration, then adapter detection.
    void CleanUpNetwork();
    void UpdateInstallDirRegistry();
    void ShowMainWindowFromRequest();
    // SIGTERM or SIGINT: the login window is cancelled, the main window exits.
    void OnTerminateRequest();

    std::atomic<int> state_{kIdle};
    std::unique_ptr<QApplication> qtApp_;
    QWidget* mainWindow_ = nullptr;
    DialogVelkoBase* mainDialog_ = nullptr;
    bool terminateRequested_ = false;
    int exitCode_ = 0;
};

extern CLantrovaApp theApp;
