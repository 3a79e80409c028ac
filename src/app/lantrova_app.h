// The application object of Ostrel: runs the whole life of the process from InitInstance.
#pragma once

#include <memory>
#include <string>

class QApplication;
class QWidget;
class DialogVelkoBase;

class CLantrovaApp {
public:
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

    // The window a second start brings to the front: the login window, then the main window.
    void SetMainWindow(QWidget* window);
    QWidget* GetMainWindow() const { return mainWindow_; }

    // Exit status of the process (0 unless start-up failed, or a running instance did not answer).
    int ExitCode() const { return exitCode_; }

private:
    // False ends the start: another instance runs (and was asked to show itself), or the guard
    // could not be had, which is then said and gives status 1.
    bool CheckSingleInstance();
    // Says why the start ends (standard error and a message box) and sets status 1.
    void Refuse(const std::string& text);
    // What an earlier run may have left in the network configuration, then adapter detection.
    // Returns the TAP adapters found (0 or less: none installed); the connect road keeps the
    // count from there, as the connection state lives in the main window's connect controller.
    int CleanUpNetwork();
    void UpdateInstallDirRegistry();
    void ShowMainWindowFromRequest();
    // SIGTERM or SIGINT: the login window is cancelled, the main window exits.
    void OnTerminateRequest();

    std::unique_ptr<QApplication> qtApp_;
    QWidget* mainWindow_ = nullptr;
    DialogVelkoBase* mainDialog_ = nullptr;
    bool terminateRequested_ = false;
    int exitCode_ = 0;
};

extern CLantrovaApp theApp;
