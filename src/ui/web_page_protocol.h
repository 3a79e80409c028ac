// What the main window and the page program (ostrel-page) say to each other over the control
// socket (a SOCK_SEQPACKET pair: one message a packet, text, no terminator).
#pragma once

namespace webpage {

// The page program's file name, beside Ostrel.
inline constexpr const char* kProgramName = "ostrel-page";
// Its arguments: the control socket's descriptor, the page's URL and the loading text.
inline constexpr const char* kArgControlFd = "--control-fd";
inline constexpr const char* kArgUrl = "--url";
inline constexpr const char* kArgLoadingText = "--loading-text";
// The control socket's descriptor in the page program.
inline constexpr int kControlFd = 3;
// Longest message either side sends.
inline constexpr int kMaxMessage = 8192;

// Main window to page: "owner <window id>" (the main window's native window, first: the page's
// window stays a transient of it, so the window manager keeps the page right above it and
// minimises it with it), "place <x> <y> <width> <height>" (screen coordinates), "show", "hide".
// Closing the socket ends the page program.
inline constexpr const char* kOwner = "owner";
inline constexpr const char* kPlace = "place";
inline constexpr const char* kShow = "show";
inline constexpr const char* kHide = "hide";
// Page to main window: "loaded <0|1>" when the page has loaded, "open <url>" for a link that
// belongs in the user's browser, "close" when the window manager asked the page's window to close
// (Alt+F4 with the page focused): the user meant the main window, of which the page is a part.
inline constexpr const char* kLoaded = "loaded";
inline constexpr const char* kOpen = "open";
inline constexpr const char* kClose = "close";

}  // namespace webpage
