#include "foundation/single_instance_mutex.h"

#include "foundation/text.h"
#include "platform/single_instance.h"

SingleInstanceMutex::SingleInstanceMutex(const wchar_t* name)
    : name_(WideToUtf8(name ? name : L"")), instance_(std::make_unique<platform::SingleInstance>(name_)) {
}

SingleInstanceMutex::~SingleInstanceMutex() = default;

int SingleInstanceMutex::AlreadyExists() const {
    return instance_->AlreadyExists() ? 1 : 0;
}

int SingleInstanceMutex::LastError() const {
    return instance_->LastError();
}

std::string SingleInstanceMutex::Problem() const {
    return instance_->Problem();
}

bool SingleInstanceMutex::ListenForActivation(std::function<void()> onActivate) {
    return instance_->StartActivationListener(std::move(onActivate));
}

bool SingleInstanceMutex::ActivateRunningInstance() const {
    return platform::SingleInstance::RequestActivation(name_);
}

SingleInstanceMutex& GetSingleInstanceMutex() {
    static SingleInstanceMutex mutex(kSingleInstanceMutexName);
    return mutex;
}
