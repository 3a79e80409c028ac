// The GUI-free layers' message boxes shown with Qt, and the modal windows ended before an exit.
#pragma once

#include <functional>
#include <string>

#include "foundation/sysutil.h"

class QObject;

// Shows each box on the GUI thread, whichever thread asks (a worker waits for the answer).  A box
// ended without a click (Esc, or the program ending it) answers as its Cancel or No button would.
class QtMessageBoxHandler : public IMessageBoxHandler {
public:
    int Show(const std::string& title, const std::string& text, unsigned type) override;
};

// How often the modal windows are looked at again while one of them is still open.
inline constexpr int kModalCloseRetryMs = 50;

// Ends every modal dialog and message box as Esc would, then calls `then` from the event loop once
// none is left.  An exit thus never runs inside their nested loops, where it would wait for a
// worker that waits for a box's answer.  Dialogs that ignore Esc (a job in progress) are waited
// for.  Nothing is called once `context` is gone.
void CloseModalWindowsThen(QObject* context, std::function<void()> then);
