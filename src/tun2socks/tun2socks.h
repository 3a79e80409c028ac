// The tunnel engine's entry points.  One engine per process; it runs on a thread of its own and
// carries every TCP connection routed into the TUN device through a SOCKS5 server.  It leaves the
// process's signal dispositions alone: the program decides what its signals mean and ends the
// engine with tun2socks_stop.
#pragma once

// Starts the engine.  tundev is the device spec "component:interface:local:network:mask";
// netif_ipaddr and netif_netmask the engine's own IPv4 address on the device's network;
// socks_server_addr "a.b.c.d:port" or "[addr]:port"; username and password optional (a password
// without a user name is ignored); udpgw_remote_server_addr optional (no UDP relay when null).
// 0 only when the arguments fail their checks; 1 otherwise, also when the engine failed to come
// up: read tun2socks_is_running afterwards.  A running engine is left untouched (result 1).
int tun2socks_start(const char* tundev, const char* netif_ipaddr, const char* netif_netmask,
                    const char* socks_server_addr, const char* username, const char* password,
                    const char* udpgw_remote_server_addr, int udpgw_transparent_dns);

// Asks the engine to end (exit code 0) and wakes it.  With wait set, returns once the engine has
// released everything.  Harmless when no engine runs.
void tun2socks_stop(unsigned char wait);

// 1 from the start of tun2socks_start's engine thread until the end of its teardown.
unsigned char tun2socks_is_running(void);
