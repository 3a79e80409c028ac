// How the rest of the program drives the proxy engine: start-up, the local SOCKS service, the
// node new sessions use, relaying on and off, host routes for busy UDP destinations, and the
// local-address tests built on config/localhost.ini.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

class CAuthData;
class CNodeInfo;
class CProxyRouteHook;

// Once at start-up: program folder, libsodium, localhost.ini, the subscription list, the
// ShadowsocksR auth data.
void InitProxyCore(const wchar_t* programDir);
// The ShadowsocksR auth data, renewed (a new client id) on every call; the disconnect path calls
// it so each connection period uses new ids.
CAuthData* FetchSharedAuthData();
// port 0: the first free port from 16666.  Non-null credentials replace the stored ones.
// 1 when the service listens (and relaying is on), else 0.
int StartProxyCore(const char* localUser, const char* localPassword, uint16_t port);
// Relaying off, the listener closed, the subscription list saved.
void StopProxyCore();
uint16_t GetProxyCorePort();
bool IsProxyCoreRunning();
// Refuses (0) a null node, a type-6 node without host, password or method or with port 0, a
// type 3/4/5 node without host or with port 0, and every other type.
int SetCurrentNode(CNodeInfo* node);
void StartRelaying();
// Relaying off, then a pause so the relay loops can finish.
void StopRelaying();

// The route manager, owned by the main window; null until set.
void SetRouteManager(CProxyRouteHook* manager);
CProxyRouteHook* GetRouteManager();
void ClearRoutedHosts();
// Adds a host route for a dotted IPv4 text once; with dnsFlag, a route the manager already
// knows is only recorded.
void AddHostRouteOnce(const char* address, uint8_t dnsFlag);
// True for every address while no route manager is set.
bool IsHostRouted(const char* address);
int GetActiveSessionCount();

// Writes "<programDir>/config/localhost.ini" (section "basic": dummyip, hostname, iplist) and
// remembers the machine's host name and the IPv4 addresses of its interfaces.  1, or 0 when the
// host name or the interfaces cannot be read.
int WriteLocalhostIni(const wchar_t* programDir);
// The same with the host name and addresses given (null hostName: not available; null
// addresses: the addresses could not be read).  Addresses are in network order.
int WriteLocalhostIniWith(const wchar_t* programDir, const char* hostName, const std::vector<in_addr>* addresses);
// Null, "localhost", the machine's host name (any case), 127.x.y.z, or an address in the
// /24 of one of the machine's addresses.
bool IsLocalHost(const char* host);
bool IsLocalHostW(const wchar_t* host);
// 10, or 240 when one of the machine's addresses starts with 10.
uint32_t GetDummyIpFirstOctet();
