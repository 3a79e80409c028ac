/* No operating-system layer: the stack runs only on the engine thread. */
#ifndef ZORVANE_LWIP_ARCH_SYS_ARCH_H
#define ZORVANE_LWIP_ARCH_SYS_ARCH_H
#endif
