// A small registry: one INI file per root key.  HKEY_CURRENT_USER lives in
// <user config>/zorvane/registry.ini (mode 0600), HKEY_LOCAL_MACHINE in
// <program config>/registry.ini.  A key path such as "SOFTWARE\Zorvane" (backslashes, any case)
// is a section, a value name a key, and the stored text names the type:
//   sz:<text>   dword:<decimal>   multi_sz:<Base64 of the UTF-8 texts joined by NUL>
//   binary:<Base64>
// A stored text without a known type prefix reads as sz, so hand-written files work.  The
// key's default value (null or empty name) is stored under the name "@".  Every access runs
// under IniFileLock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct RegKeyRecord;  // opaque: which root, which key path, which access
using HKEY = RegKeyRecord*;

// The names are the ones Windows code uses; a foreign header that already defines one wins.
#ifndef HKEY_CURRENT_USER
extern const HKEY HKEY_CURRENT_USER;
#endif
#ifndef HKEY_LOCAL_MACHINE
extern const HKEY HKEY_LOCAL_MACHINE;
#endif

#ifndef REG_SZ
inline constexpr uint32_t REG_SZ = 1;
#endif
#ifndef REG_BINARY
inline constexpr uint32_t REG_BINARY = 3;
#endif
#ifndef REG_DWORD
inline constexpr uint32_t REG_DWORD = 4;
#endif
#ifndef REG_MULTI_SZ
inline constexpr uint32_t REG_MULTI_SZ = 7;
#endif

#ifndef KEY_QUERY_VALUE
inline constexpr uint32_t KEY_QUERY_VALUE = 0x0001;
#endif
#ifndef KEY_SET_VALUE
inline constexpr uint32_t KEY_SET_VALUE = 0x0002;
#endif
#ifndef KEY_READ
inline constexpr uint32_t KEY_READ = 0x20019;
#endif
#ifndef KEY_WRITE
inline constexpr uint32_t KEY_WRITE = 0x20006;
#endif
#ifndef KEY_ALL_ACCESS
inline constexpr uint32_t KEY_ALL_ACCESS = 0xF003F;
#endif

#ifndef ERROR_SUCCESS
inline constexpr uint32_t ERROR_SUCCESS = 0;
#endif
#ifndef ERROR_FILE_NOT_FOUND
inline constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;
#endif
#ifndef ERROR_ACCESS_DENIED
inline constexpr uint32_t ERROR_ACCESS_DENIED = 5;
#endif
#ifndef ERROR_INVALID_HANDLE
inline constexpr uint32_t ERROR_INVALID_HANDLE = 6;
#endif
#ifndef ERROR_INVALID_DATA
inline constexpr uint32_t ERROR_INVALID_DATA = 13;
#endif
#ifndef ERROR_WRITE_FAULT
inline constexpr uint32_t ERROR_WRITE_FAULT = 29;
#endif
#ifndef ERROR_READ_FAULT
inline constexpr uint32_t ERROR_READ_FAULT = 30;
#endif
#ifndef ERROR_INVALID_PARAMETER
inline constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
#endif
#ifndef ERROR_KEY_DELETED
inline constexpr uint32_t ERROR_KEY_DELETED = 1018;
#endif

// One open key.  Not shared between threads; the files themselves are safe to share.
class CRegistry {
public:
    explicit CRegistry(HKEY root);
    virtual ~CRegistry();
    CRegistry(const CRegistry&) = delete;
    CRegistry& operator=(const CRegistry&) = delete;

    // Opens subkey below the current key; keys are never created.  1 on success (the new key
    // replaces the current one), else 0 with the last error (ERROR_FILE_NOT_FOUND for a key
    // that does not exist).
    int Open(uint32_t access, const wchar_t* subkey);
    void Close();
    // size in bytes; for REG_SZ a size of 0 means the whole text.  REG_MULTI_SZ data is a list
    // of NUL-terminated texts ended by an empty text.
    int WriteValue(uint32_t size, uint32_t type, const wchar_t* name, const void* data);
    // The value's data as Windows hands it out, followed by a NUL wide character: a REG_SZ
    // gives its text, a REG_MULTI_SZ its texts each ended by NUL plus the final NUL, a
    // REG_DWORD and a REG_BINARY their bytes.  *size is the data's size in bytes (for text:
    // characters * sizeof(wchar_t), without the closing NUL); an empty value gives "" and 0.
    // The pointer stays valid until the next read or the destructor.
    int ReadString(const wchar_t* name, const wchar_t** text, uint32_t* size);
    // Appends the texts of a REG_MULTI_SZ value; 0 for any other type or an empty list.
    int ReadMultiString(const wchar_t* name, std::vector<std::wstring>& out);
    // 0 with ERROR_FILE_NOT_FOUND when the value is not there.
    int DeleteValue(const wchar_t* name);

    uint32_t LastError() const { return lastError_; }

private:
    bool Fail(uint32_t error);
    bool ReadRaw(const wchar_t* name, uint32_t& type, std::string& bytes);

    HKEY key_;
    uint32_t lastError_ = 0;
    void* valueBuffer_ = nullptr;  // malloc'd; holds the value read last
};

// Starts the program with the desktop session: <system config>/autostart/<valueName>.desktop,
// an XDG autostart entry whose Exec runs `data`.  Without `set` the entry is removed.  Returns
// 0 for a null or unsafe value name (empty, '/', "." or "..", control characters), for set
// with null or empty data, and when the write or removal fails; removing an absent entry is 1.
int SetAutoStart(const wchar_t* data, bool set, const wchar_t* valueName);
// The entry's file name, "<valueName>.desktop"; "" for a name SetAutoStart refuses.
std::string AutoStartFileName(const wchar_t* valueName);
// The entry SetAutoStart writes; "" where it refuses to write one.
std::string AutoStartEntryText(const wchar_t* data, const wchar_t* valueName);
