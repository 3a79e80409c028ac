// Every thread the program starts begins here: its body runs with an alternate signal stack of
// its own, so that a stack overflow on it still reaches the crash report's handler instead of
// killing the process silently, and the stack is given back when the body returns.
#pragma once

#include <pthread.h>

#include <functional>
#include <thread>
#include <utility>

#include "platform/fatal_signals.h"

namespace platform {

// std::thread(f, args...) whose body first gets an alternate signal stack.  Throws what
// std::thread throws when no thread can be had.
template <typename F, typename... Args>
std::thread StartThread(F&& f, Args&&... args) {
    return std::thread(
        [](std::decay_t<F> body, std::decay_t<Args>... values) {
            AltSignalStackScope stack;
            std::invoke(std::move(body), std::move(values)...);
        },
        std::forward<F>(f), std::forward<Args>(args)...);
}

// pthread_create with the same first step, for threads that need a stack size or a detached
// state of their own.  pthread_create's result.
int StartPthread(pthread_t* thread, const pthread_attr_t* attr, void* (*entry)(void*), void* arg);

// Gives the calling thread the nice value `nice` (each Linux thread has its own).  Best effort: a
// lower value needs privileges; false when it could not be set.
bool SetCurrentThreadNice(int nice);

}  // namespace platform
