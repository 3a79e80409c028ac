// Engine assertions: a broken invariant or a failing system call that cannot fail on a working
// system prints "<source>:<line> Assertion failed" to standard error and ends the process.
#pragma once

[[noreturn]] void BAssert_Fail(const char* source, int line);

// Always checked, in every build.  `source` is the module's source name, e.g. "system\\BReactor".
#define BASSERT_FORCE_SRC(e, source)                \
    do {                                            \
        if (!(e)) BAssert_Fail((source), __LINE__); \
    } while (0)

// Internal invariants: checked in debug builds only.
#ifndef NDEBUG
#define BASSERT(e) BASSERT_FORCE_SRC(e, __FILE__)
#else
#define BASSERT(e) ((void)0)
#endif
