// Waiting for something the GUI thread's event loop makes happen, with a deadline.
#pragma once

#include <QCoreApplication>
#include <QEventLoop>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "support/deadline.h"

namespace uitest {

template <typename Pred>
bool WaitUntil(Pred pred, int timeoutMs = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + testsupport::Scaled(std::chrono::milliseconds(timeoutMs));
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A loading window's job that holds the window until `release` is set (or a minute has passed,
// so a failing test still ends), then returns 1.
inline std::function<int(void*)> JobHeldUntil(const std::atomic<bool>& release) {
    return [&release](void*) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!release && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return 1;
    };
}

}  // namespace uitest
