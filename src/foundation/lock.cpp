#include "foundation/lock.h"

NamedLock::NamedLock(const wchar_t* name, int keepSection)
    : mutex_(), name_(name != nullptr ? name : L"Unspecific"), keepSection_(keepSection) {
}

NamedLock::~NamedLock() {
    // Cleared before the mutex goes, so a late Lock or Unlock returns without touching it.
    enabled_.store(0, std::memory_order_release);
    if (keepSection_ == 0) mutex_.~recursive_mutex();
}

void NamedLock::Lock(int) {
    if (!IsEnabled()) return;
    mutex_.lock();
    lockCount_.fetch_add(1, std::memory_order_relaxed);
}

void NamedLock::Unlock(int) {
    if (!IsEnabled()) return;
    mutex_.unlock();
    lockCount_.fetch_sub(1, std::memory_order_relaxed);
}

ScopedLock::ScopedLock(NamedLock* lock) : lock_(lock) {
    if (lock_ != nullptr && lock_->IsEnabled()) lock_->Lock();
}

ScopedLock::~ScopedLock() {
    if (lock_ != nullptr && lock_->IsEnabled()) lock_->Unlock();
}
