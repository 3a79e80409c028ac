// INI file access with the profile semantics the program relies on: sections and keys compare
// without regard to case, a missing file or key reads as the default, and a write creates the
// file and the section.  Files are UTF-8; every change rewrites the file through a temporary
// file and rename(), so a crash never leaves half a file.  CIni keeps each file parsed while its
// version (inode, size, times) stays the same, so a run of reads parses it once.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

// Largest INI file read (16 MiB).  A larger file, and anything that is not a regular file (a
// FIFO, a link to a device), reads as missing: it can neither stall nor exhaust the reader.
inline constexpr size_t kIniMaxFileBytes = size_t{16} << 20;

// The in-memory form of one INI file.  Keeps comments, blank lines and the order of sections
// and keys, so rewriting a file changes only what was set.  Sections and keys are indexed, so a
// read takes the same time whatever the size of the file.
class IniDocument {
public:
    // Reads the file; a missing file gives an empty document and true, an unreadable one false.
    bool Load(const std::string& path);
    // Writes atomically (temporary file in the same folder, fsync, rename).  A new file gets
    // `mode`; an existing file keeps its mode unless forceMode is set.  CIni's parsed copy of
    // the file is dropped.
    bool Save(const std::string& path, mode_t mode = 0644, bool forceMode = false) const;

    std::optional<std::string> Get(const std::string& section, const std::string& key) const;
    // Replaces the key's line in place, else adds it after the section's last key, else appends
    // the section.  Line breaks in the value become spaces; a value that reading would trim or
    // unquote is written in double quotes.  False (nothing changed) for a section name holding
    // ']' or a line break, or a key that is empty, holds '=' or a line break, or starts with
    // '[', ';' or '#'.
    bool Set(const std::string& section, const std::string& key, const std::string& value);
    bool DeleteKey(const std::string& section, const std::string& key);
    bool DeleteSection(const std::string& section);
    bool HasSection(const std::string& section) const;
    std::vector<std::string> SectionNames() const;
    std::vector<std::string> KeyNames(const std::string& section) const;

    std::string ToText() const;
    void Parse(std::string text);

private:
    struct Line {
        // The raw line as read or written: a piece of the text read (source_), or `written`.
        // Lines read allocate nothing of their own, and copies of the document share both.
        std::string_view text;
        std::shared_ptr<const std::string> written;
        // Where the key lies in text; length 0 for comments, blank lines and lines without '='.
        uint32_t keyBegin = 0;
        uint32_t keyLength = 0;
        std::string_view Key() const { return text.substr(keyBegin, keyLength); }
        bool HasKey() const { return keyLength != 0; }
        // A line of its own text, starting with its key.
        static Line Written(std::string text, uint32_t keyLength);
    };
    struct Section {
        std::string name;
        std::string header;      // the raw header line
        bool hasHeader = false;  // false only for the lines before the first header
        std::vector<Line> lines;
    };
    // Where a key's first line lies, in file order.
    struct KeyAt {
        size_t section;
        size_t line;
    };
    // A slot of the key index, an open-addressing table: the first section of the key's section
    // name, the hash of the folded key with it, and the key's first line (section kNoSlot: free).
    // The key itself is read from its line, so indexing a line allocates nothing.
    struct KeySlot {
        uint32_t hash;
        uint32_t first;
        uint32_t section;
        uint32_t line;
    };
    static constexpr uint32_t kNoSlot = UINT32_MAX;
    Section* FindSection(const std::string& name);
    const Section* FindSection(const std::string& name) const;
    std::optional<KeyAt> FindKey(const std::string& section, const std::string& key) const;
    void Reindex();
    // Room in the key index for `keys` keys.
    void ReserveKeys(size_t keys);
    // Indexes the line of a section named as section `first`, unless a line of that key came first.
    void IndexLine(size_t first, size_t section, size_t line);

    std::shared_ptr<const std::string> source_;  // the text parsed, which lines read point into
    std::vector<Section> sections_;
    bool bom_ = false;  // the text began with a UTF-8 byte-order mark
    // By folded name: the first section of each name, and the first line of each key.
    std::unordered_map<std::string, size_t> sectionIndex_;
    std::vector<KeySlot> keySlots_;  // a power of two long, at most half full
    size_t keyCount_ = 0;
};

// How often CIni has read a file from disk (instead of its parsed copy).
uint64_t IniFileReadsForTest();
// How long after its last change a file's version must have stood before its parsed copy is
// kept (10 ms; whole-second file times always wait 2 s).  Returns the previous value.
int64_t SetIniSettleNsForTest(int64_t ns);

// Serialises read-modify-write cycles on INI files within the process.
class IniFileLock {
public:
    IniFileLock();
    ~IniFileLock();
    IniFileLock(const IniFileLock&) = delete;
    IniFileLock& operator=(const IniFileLock&) = delete;
};

class CIni {
public:
    static constexpr const wchar_t* kKeyExistSentinel = L"{63788286-AE30-4D6B-95DF-3B451C1C79F9}";

    CIni() = default;
    explicit CIni(const wchar_t* path);
    virtual ~CIni();
    CIni(const CIni&) = delete;
    CIni& operator=(const CIni&) = delete;

    void SetPathName(const wchar_t* path);
    std::wstring GetPathName() const;
    // Mode for a file this object creates (files holding secrets use 0600).
    void SetCreateMode(mode_t mode) { createMode_ = mode; }
    // Later reads through this object use the file as it is now, parsed once, until a write
    // through it: a loader reading many keys neither examines nor parses the file again.
    // Whether a file was read (false when it is missing, or reads as missing).
    bool HoldContents();

    // New[] copy of the value, or of the default (empty when null) when the key is missing.
    wchar_t* GetStringDup(const wchar_t* section, const wchar_t* key, const wchar_t* def) const;
    // Value cut to size - 1 characters into buffer (emptied first); returns the value's length,
    // at most size.
    size_t GetStringToBuffer(const wchar_t* section, const wchar_t* key, const wchar_t* def, wchar_t* buffer,
                             size_t size) const;
    std::wstring GetString(const wchar_t* section, const wchar_t* key, const wchar_t* def = nullptr) const;
    // A null value is written as an empty text.  False when the file could not be written.
    bool WriteString(const wchar_t* section, const wchar_t* key, const wchar_t* value);

    unsigned GetUInt(const wchar_t* section, const wchar_t* key, unsigned def, int base = 10) const;
    bool GetBool(const wchar_t* section, const wchar_t* key, bool def) const;
    bool WriteInt(const wchar_t* section, const wchar_t* key, int value, int base = 10);
    bool WriteUInt(const wchar_t* section, const wchar_t* key, unsigned value, int base = 10);
    bool WriteBool(const wchar_t* section, const wchar_t* key, bool value);

    bool IsSectionExist(const wchar_t* section) const;
    bool IsKeyExist(const wchar_t* section, const wchar_t* key) const;
    size_t GetSectionNamesLength() const;

    // True also when there was nothing to delete (the file is then left as it is).
    bool DeleteKey(const wchar_t* section, const wchar_t* key);
    bool DeleteSection(const wchar_t* section);

private:
    enum class Change { kRefused, kNone, kChanged };
    std::optional<std::string> ReadValue(const wchar_t* section, const wchar_t* key) const;
    // Read-modify-write of the whole file under IniFileLock; saved only for kChanged.
    bool Modify(const std::function<Change(IniDocument&)>& change);
    // Section names, each followed by a NUL (without the final empty text).
    std::wstring SectionNameList() const;

    // The parsed file every read uses: the one held, else the file's current version.
    std::shared_ptr<const IniDocument> Document() const;

    wchar_t* path_ = nullptr;
    mode_t createMode_ = 0644;
    std::shared_ptr<const IniDocument> held_;
};

// A CIni whose file lies in the program's config folder: "<appDir>/config/<fileName>".
class CIniNimbrelLab : public CIni {
public:
    CIniNimbrelLab(const wchar_t* appDir, const wchar_t* fileName);
};

class CKeyValuesA {
public:
    virtual ~CKeyValuesA() = default;
    std::string key;
    std::string value;
};

// Splits text at pairSep and each part at the first kvSep; parts without kvSep are skipped.
// Returns the number of records in out afterwards, 0 when the split fails.
int ParseKeyValues(const std::string& text, const std::string& kvSep, const std::string& pairSep,
                   std::vector<CKeyValuesA>& out);
// Base 2 (at most 64 digits), 8, 16 (upper case) or 10.
void UIntToText(unsigned long long value, std::wstring& text, int base);
// List of NUL-terminated texts ended by an empty text: 0 when name is found (ignoring case) or
// an argument is null, 1 when not.
int FindInMultiSz(const wchar_t* list, const wchar_t* name);
