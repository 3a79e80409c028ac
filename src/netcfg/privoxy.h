// LibPrivoxy: the local HTTP proxy of the browser-only modes.  Debian's privoxy runs as our child
// with a configuration we write, listening on the loopback interface and sending every request on
// through the local SOCKS service.  Started by root, it runs as the privoxy user (nobody where
// there is none), never as root.  It goes when we stop it, when the program exits, and (through
// the parent-death signal) when the thread that started it ends, so start it from the main thread.
#pragma once

#include <string>

// Starts the HTTP proxy; 0 on success, non-zero on failure (a running one is stopped first; 5:
// no user to run it as; 4: no port it tried became its own).  Standard error says why, and names
// each port it could not have and who holds it.
//   socksVersion  4 or 5: forward-socks4a or forward-socks5 to socksHost:socksPort;
//   reserved1/2   kept for the caller's argument list, unused;
//   listenHost    the address the HTTP proxy listens on ("127.0.0.1");
//   listenPort    0: the first free port from kPrivoxyFirstPort on (the next one when another
//                 process takes it before privoxy listens there), and after a few such ports
//                 ports the kernel hands out;
//   bypass        host patterns privoxy itself sends directly, separated by ';' ("unset": none).
int start_privoxy(int socksVersion, const char* socksHost, int socksPort, int reserved1, int reserved2,
                  const char* listenHost, int listenPort, const char* bypass);
// Non-zero while our privoxy runs and the listener a connection to its port reaches is its own.
int is_privoxy_started();
// Ends our privoxy (SIGTERM, SIGKILL after a grace) and removes its configuration.
void stop_privoxy();

namespace netcfg {

inline constexpr int kPrivoxyFirstPort = 8118;

// Its configuration and output live in the program folder's temp/privoxy while it runs (in a
// folder of its own under /tmp when no program folder is known); the folder and the configuration
// stay root's, readable by its user's group, changed by root alone.
std::string PrivoxyFolder();
void RemovePrivoxyFiles(const std::string& dir);
// Start-up: the files a run that ended without stopping it left.  False when they stay.
bool RemovePrivoxyLeftover();

// Where the running HTTP proxy listens; port 0 when none runs.
struct PrivoxyAddress {
    std::string host;
    int port = 0;
};
PrivoxyAddress GetPrivoxyAddress();

// The configuration text for these values (one forward rule for every URL, no logs kept).
std::string RenderPrivoxyConfig(int socksVersion, const std::string& socksHost, int socksPort,
                                const std::string& listenHost, int listenPort, const std::string& bypass,
                                const std::string& confDir);

// The privoxy program to run (default /usr/sbin/privoxy); returns the previous one.
std::string SetPrivoxyProgramForTest(const std::string& path);

}  // namespace netcfg
