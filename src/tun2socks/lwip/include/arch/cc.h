/* lwIP compiler and platform glue for Linux with GCC or Clang. */
#ifndef ZORVANE_LWIP_ARCH_CC_H
#define ZORVANE_LWIP_ARCH_CC_H

#include <endian.h>
#include <stdio.h>
#include <stdlib.h>

#define LWIP_TIMEVAL_PRIVATE 0

/* The C library's byte-order functions rather than lwIP's macros of the same names: clang
   refuses the declarations of a later <arpa/inet.h> once the macros have rewritten them. */
#include <arpa/inet.h>
#define lwip_htons(x) htons(x)
#define lwip_htonl(x) htonl(x)
#define LWIP_DONT_PROVIDE_BYTEORDER_FUNCTIONS

/* Nothing is written for diagnostics: the engine keeps no stack log. */
#define LWIP_PLATFORM_DIAG(x) \
    do {                      \
    } while (0)

/* A broken stack invariant ends the process. */
#define LWIP_PLATFORM_ASSERT(x)                                             \
    do {                                                                    \
        fprintf(stderr, "%s: lwip assertion failure: %s\n", __func__, (x)); \
        fflush(stderr);                                                     \
        abort();                                                            \
    } while (0)

#define LWIP_RAND() ((u32_t)random())

#endif
