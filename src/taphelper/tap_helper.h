// TAP: the console helper that tells through its exit code whether a network connection named
// for our TAP adapter exists (1) or not (0).  It prints its progress through the message
// catalogues and changes nothing.
#pragma once

namespace taphelper {

inline constexpr int kExitNoConnection = 0;
inline constexpr int kExitConnectionExists = 1;

// The whole program: argv[1] must hold the word "DETECTTAP" in any case.  Parameter errors exit
// with 0 too: callers read 1 as "the connection exists".
int RunTapHelper(int argc, char** argv);

// An Ethernet (6) or wireless (71) connection whose name holds "VELKO", in any case.
bool TapConnectionExists();

// The translation of a message id on standard output, at most 4095 characters.
void PrintMessage(const char* msgid);

}  // namespace taphelper
