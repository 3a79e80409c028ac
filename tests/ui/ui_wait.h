// Waiting for something the GUI thread's event loop makes happen, with a deadline.
#pragma once

#include <QCoreApplication>
#include <QEventLoop>

#include <chrono>
#include <thread>

#include "support/deadline.h"

namespace uitest {

template <typename Pred>
bool WaitUntil(Pred pred, int timeoutMs = 5000) {
    const auto deadline =
        std::chrono::steady_clock::now() + testsupport::Scaled(std::chrono::milliseconds(timeoutMs));
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace uitest
