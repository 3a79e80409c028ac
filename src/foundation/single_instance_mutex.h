// The machine-wide guard that keeps a second Ostrel from running.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace platform {
class SingleInstance;
}

inline constexpr const wchar_t* kSingleInstanceMutexName =
    L"Global\\{_VELKO-SINGLE_INSTANCE-{7A804191-819F-1234-ABCD-388669C73C19}}";

class SingleInstanceMutex {
public:
    explicit SingleInstanceMutex(const wchar_t* name);
    virtual ~SingleInstanceMutex();
    SingleInstanceMutex(const SingleInstanceMutex&) = delete;
    SingleInstanceMutex& operator=(const SingleInstanceMutex&) = delete;

    // 1 when another process had taken the guard first.
    int AlreadyExists() const;
    // errno of a guard that could not be taken (0: taken, or held by another process), and what
    // failed, for the user.
    int LastError() const;
    std::string Problem() const;

    // First instance: run onActivate whenever a later start asks for the main window.
    bool ListenForActivation(std::function<void()> onActivate);
    // Later instance: ask the first one to show its main window; true when it answered.
    bool ActivateRunningInstance() const;

private:
    std::string name_;
    std::unique_ptr<platform::SingleInstance> instance_;
};

// Built on first use, held until the process ends.
SingleInstanceMutex& GetSingleInstanceMutex();
