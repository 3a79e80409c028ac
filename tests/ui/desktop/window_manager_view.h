// A window as the X server and the window manager see it, on a connection of the test's own (not
// the program's, whose idea of its window is what the tests check): mapped or not, iconic or not,
// active and holding the X input focus or not; and the requests a title bar, a pager or the window
// manager itself make of it: close, minimise, activate.
#pragma once

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace uidesktop {

class WindowManagerView {
public:
    explicit WindowManagerView(const std::string& display)
        : connection_(xcb_connect(display.c_str(), nullptr), xcb_disconnect) {
        if (xcb_connection_has_error(connection_.get())) return;
        root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_.get())).data->root;
    }

    bool ok() const { return root_ != 0; }

    // Mapped, and its frame too: on the screen.
    bool Viewable(xcb_window_t window) const {
        auto* attributes = xcb_get_window_attributes_reply(
            connection_.get(), xcb_get_window_attributes(connection_.get(), window), nullptr);
        const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(attributes);
        return viewable;
    }
    // The window manager keeps it minimised: iconic in WM_STATE or hidden in _NET_WM_STATE.
    bool Iconic(xcb_window_t window) const {
        const std::vector<uint32_t> wmState = Property(window, "WM_STATE");
        if (!wmState.empty() && wmState[0] == kIconicState) return true;
        const uint32_t hidden = Atom("_NET_WM_STATE_HIDDEN");
        for (uint32_t state : Property(window, "_NET_WM_STATE"))
            if (state == hidden) return true;
        return false;
    }
    // Managed by the window manager (in its client list).
    bool Managed(xcb_window_t window) const { return Contains(Property(root_, "_NET_CLIENT_LIST"), window); }
    // Whether the user sees it: managed, on the screen, not minimised.
    bool Shown(xcb_window_t window) const { return Managed(window) && Viewable(window) && !Iconic(window); }
    // The window the window manager has made active (given the focus).
    bool Active(xcb_window_t window) const { return Contains(Property(root_, "_NET_ACTIVE_WINDOW"), window); }
    // The window that holds the X server's input focus (none: 0).
    xcb_window_t InputFocus() const {
        auto* reply = xcb_get_input_focus_reply(connection_.get(), xcb_get_input_focus(connection_.get()), nullptr);
        const xcb_window_t focus = reply ? reply->focus : 0;
        std::free(reply);
        return focus;
    }
    // Where the keys go: the window manager made it active and the X server gives it the keys.
    bool Focused(xcb_window_t window) const { return Active(window) && InputFocus() == window; }
    // The window manager's active window, 0 when none.
    xcb_window_t ActiveWindow() const {
        const std::vector<uint32_t> active = Property(root_, "_NET_ACTIVE_WINDOW");
        return active.empty() ? 0 : active.front();
    }
    // The managed windows that are transient for `owner`.
    std::vector<xcb_window_t> TransientsOf(xcb_window_t owner) const {
        std::vector<xcb_window_t> found;
        for (uint32_t window : Property(root_, "_NET_CLIENT_LIST"))
            if (Contains(Property(window, "WM_TRANSIENT_FOR"), owner)) found.push_back(window);
        return found;
    }

    // The title bar's close button: the window manager asks the window to close.
    void Close(xcb_window_t window) const { SendToRoot(window, "_NET_CLOSE_WINDOW", {0, kSourcePager}); }
    // The title bar's minimise button (xdotool windowminimize asks the same).
    void Minimise(xcb_window_t window) const { SendToRoot(window, "WM_CHANGE_STATE", {kIconicState}); }
    // What the window manager sends the window itself for Alt+F4 or its close button.
    void Delete(xcb_window_t window) const {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = Atom("WM_PROTOCOLS");
        event.data.data32[0] = Atom("WM_DELETE_WINDOW");
        event.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(connection_.get(), 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
        xcb_flush(connection_.get());
    }
    // A client message of the test's own type to the window itself: it reaches the program after
    // every event the X server had for it before.
    void Poke(xcb_window_t window, const char* type) const {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = Atom(type);
        xcb_send_event(connection_.get(), 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
        xcb_flush(connection_.get());
    }
    uint32_t Atom(const char* name) const {
        auto* reply = xcb_intern_atom_reply(connection_.get(),
                                            xcb_intern_atom(connection_.get(), 0, std::strlen(name), name), nullptr);
        const uint32_t atom = reply ? reply->atom : uint32_t{XCB_ATOM_NONE};
        std::free(reply);
        return atom;
    }
    // A pager's or a task bar's request to bring the window up and give it the focus.
    void Activate(xcb_window_t window) const {
        SendToRoot(window, "_NET_ACTIVE_WINDOW", {kSourcePager, XCB_CURRENT_TIME, 0});
    }

private:
    static constexpr uint32_t kIconicState = 3;
    static constexpr uint32_t kSourcePager = 2;

    static bool Contains(const std::vector<uint32_t>& list, xcb_window_t window) {
        for (uint32_t w : list)
            if (w == window) return true;
        return false;
    }
    std::vector<uint32_t> Property(xcb_window_t window, const char* name) const {
        std::vector<uint32_t> values;
        auto* reply = xcb_get_property_reply(
            connection_.get(),
            xcb_get_property(connection_.get(), 0, window, Atom(name), XCB_GET_PROPERTY_TYPE_ANY, 0, 1024), nullptr);
        if (reply && reply->format == 32) {
            const auto* data = static_cast<const uint32_t*>(xcb_get_property_value(reply));
            values.assign(data, data + xcb_get_property_value_length(reply) / 4);
        }
        std::free(reply);
        return values;
    }
    void SendToRoot(xcb_window_t window, const char* type, std::vector<uint32_t> data) const {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = Atom(type);
        for (size_t i = 0; i < data.size() && i < 5; ++i) event.data.data32[i] = data[i];
        xcb_send_event(connection_.get(), 0, root_,
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&event));
        xcb_flush(connection_.get());
    }

    std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)> connection_;
    xcb_window_t root_ = 0;
};

}  // namespace uidesktop
