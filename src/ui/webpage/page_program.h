// The page program (ostrel-page): the notice page in a window of its own, run by the main window
// as the desktop user (ui/web_page_process.h) and steered over its control socket.
#pragma once

// --help (-h): the usage on standard output, 0.  Never as root: returns 2 at once.  Otherwise runs
// until the control socket closes.
int RunPageProgram(int argc, char** argv);
