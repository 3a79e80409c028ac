// Bringing a window to the front because the user asked for it (a second start of the program).
//
// Under a window manager an application's own activation request loses against its focus-stealing
// prevention when the user last worked in another program; a second start is the user's own act,
// so on X11 the request is made the way a task bar makes it, which window managers grant.
#pragma once

class QWidget;

// Shows the window unminimised, raises it and asks for the focus.
void BringWindowForward(QWidget* window);
