// The names of the Shadowsocks ciphers, ShadowsocksR protocols and obfs plug-ins.  Lookups ignore
// case.  The factories that create the objects by name live with the ciphers.
#pragma once

#include <string>
#include <utility>
#include <vector>

bool IsSupportedCipher(const char* name);
bool IsSupportedProtocol(const char* name);
bool IsSupportedObfs(const char* name);
int IndexOfCipher(const char* name);
int IndexOfProtocol(const char* name);
int IndexOfObfs(const char* name);
void GetCipherNames(std::vector<std::string>& out);
// {name, needs-parameter flag}
void GetProtocolNames(std::vector<std::pair<std::string, int>>& out);
void GetObfsNames(std::vector<std::pair<std::string, int>>& out);
