// Recursive named locks, their scoped guard, and the lazily created process-wide managers.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

// A recursive lock: the owning thread may take it again and must release it as often.
//
// Once the destructor has started, Lock and Unlock do nothing: the enabled flag is cleared before
// anything is torn down and is checked before the mutex is touched.  This covers static locks
// that other code still reaches while the process exits.  It does not make a freed object
// usable: whoever calls a member must make sure the storage of the object is still there (a
// static, or an object whose owner outlives every caller).
class NamedLock {
public:
    explicit NamedLock(const wchar_t* name = L"Unspecific", int keepSection = 0);
    ~NamedLock();
    NamedLock(const NamedLock&) = delete;
    NamedLock& operator=(const NamedLock&) = delete;

    // The trace flag is accepted for callers that pass it; it changes nothing.
    void Lock(int trace = 0);
    void Unlock(int trace = 0);

    bool IsEnabled() const { return enabled_.load(std::memory_order_acquire) != 0; }
    // Takes not yet released, summed over all threads.  For diagnosis only.
    int LockCount() const { return lockCount_.load(std::memory_order_relaxed); }
    const std::wstring& Name() const { return name_; }
    bool KeepsSection() const { return keepSection_ != 0; }

private:
    // In a union so that a lock built with the keep flag can leave its mutex in place.
    union {
        std::recursive_mutex mutex_;
    };
    std::atomic<int> lockCount_{0};
    std::atomic<int> enabled_{1};
    std::wstring name_;
    int keepSection_;
};

// Holds a NamedLock for the life of the scope.  A null pointer takes and releases nothing.
class ScopedLock {
public:
    explicit ScopedLock(NamedLock* lock);
    ~ScopedLock();
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

private:
    NamedLock* lock_;
};

// Base of the process-wide managers: T derives from CSingleton<T>.  The instance is built on the
// first GetInstance from whichever thread asks first and deleted by ReleaseInstance; a
// GetInstance after that builds a new, empty one.
template <typename T>
class CSingleton {
public:
    // Always takes the lock before reading the pointer, so concurrent first uses build one
    // instance.  The guard releases the lock on every path, also when T's constructor throws
    // (the pointer then stays null).
    static T* GetInstance() {
        ScopedLock guard(&InstanceLock());
        if (instance_ == nullptr) {
            T* created = new T();
            instance_ = created;
            created->OnCreate();
        }
        return instance_;
    }

    static void ReleaseInstance() {
        ScopedLock guard(&InstanceLock());
        if (instance_ != nullptr) {
            // Cleared first so that a destructor reaching GetInstance never sees the dying object.
            CSingleton<T>* doomed = instance_;
            instance_ = nullptr;
            delete doomed;
        }
    }

    // One lock per T, so the managers are created independently.  A function-local static:
    // it exists before the first GetInstance however the static initialisers are ordered.
    static NamedLock& InstanceLock() {
        static NamedLock lock(L"Unspecific", 0);
        return lock;
    }

    // Called once, right after the instance is built.
    virtual void OnCreate() { EmptyFunction(); }
    virtual ~CSingleton() = default;

    void EmptyFunction() {}

protected:
    CSingleton() = default;
    CSingleton(const CSingleton&) = delete;
    CSingleton& operator=(const CSingleton&) = delete;

private:
    static inline T* instance_ = nullptr;
};
