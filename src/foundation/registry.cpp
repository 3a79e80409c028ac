#include "foundation/registry.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <optional>

#include "foundation/ini.h"
#include "foundation/text.h"
#include "platform/fs.h"
#include "platform/paths.h"

struct RegKeyRecord {
    int root;          // kCurrentUser or kLocalMachine
    std::string path;  // backslash-separated, no empty parts; "" for the root itself
    uint32_t access;
    bool predefined;  // a root constant: never freed
};

namespace {

constexpr int kCurrentUser = 0;
constexpr int kLocalMachine = 1;

RegKeyRecord g_currentUser{kCurrentUser, "", KEY_ALL_ACCESS, true};
RegKeyRecord g_localMachine{kLocalMachine, "", KEY_ALL_ACCESS, true};

struct RootStore {
    std::string dir;
    std::string file;
    mode_t dirMode;
    mode_t fileMode;
};

RootStore StoreOf(int root) {
    if (root == kCurrentUser) {
        std::string dir = platform::JoinPath(platform::UserConfigDir(), "zorvane");
        return {dir, platform::JoinPath(dir, "registry.ini"), 0700, 0600};
    }
    std::string dir = platform::SystemProgramConfigDir();
    return {dir, platform::JoinPath(dir, "registry.ini"), 0755, 0644};
}

char AsciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool PrefixNoCase(const std::string& text, const std::string& prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (AsciiLower(text[i]) != AsciiLower(prefix[i])) return false;
    return true;
}

// "\A\\b\" -> "A\b": the registry ignores empty path parts.
std::string JoinKeyPath(const std::string& base, const std::string& sub) {
    std::string out = base;
    size_t pos = 0;
    while (pos <= sub.size()) {
        size_t end = sub.find('\\', pos);
        if (end == std::string::npos) end = sub.size();
        if (end > pos) {
            if (!out.empty()) out += '\\';
            out.append(sub, pos, end - pos);
        }
        pos = end + 1;
    }
    return out;
}

// A key exists when it has a section or lies above one.
bool KeyExists(const IniDocument& doc, const std::string& path) {
    if (path.empty()) return true;
    for (const std::string& name : doc.SectionNames()) {
        if (!PrefixNoCase(name, path)) continue;
        if (name.size() == path.size() || name[path.size()] == '\\') return true;
    }
    return false;
}

uint32_t ErrorOfErrno(int err, uint32_t otherwise) {
    if (err == EACCES || err == EPERM || err == EROFS) return ERROR_ACCESS_DENIED;
    return otherwise;
}

// Missing file: an empty store.
uint32_t LoadStore(int root, IniDocument& doc) {
    std::optional<std::string> data = platform::ReadFile(StoreOf(root).file, kIniMaxFileBytes);
    if (!data) {
        int err = errno;
        if (err != ENOENT && err != ENOTDIR) return ErrorOfErrno(err, ERROR_READ_FAULT);
        data.emplace();
    }
    doc.Parse(*data);
    return ERROR_SUCCESS;
}

uint32_t SaveStore(int root, const IniDocument& doc) {
    RootStore store = StoreOf(root);
    if (!platform::MakeDirs(store.dir, store.dirMode) || !doc.Save(store.file, store.fileMode, true))
        return ErrorOfErrno(errno, ERROR_WRITE_FAULT);
    return ERROR_SUCCESS;
}

// The default value has no name; "@" stands for it, as in exported registry files.
std::string ValueKey(const wchar_t* name) {
    if (!name || !*name) return "@";
    return WideToUtf8(std::wstring_view(name));
}

std::string DwordText(uint32_t value) {
    return std::to_string(value);
}

bool ParseDword(const std::string& text, uint32_t& value) {
    uint64_t v = 0;
    if (!ParseDecimalDigits(text, 10, UINT32_MAX, v)) return false;
    value = static_cast<uint32_t>(v);
    return true;
}

// Texts of a list joined by NUL; the list ends at its first empty text.
std::vector<std::string> SplitNulList(const std::string& joined) {
    std::vector<std::string> texts;
    if (joined.empty()) return texts;
    size_t pos = 0;
    while (pos <= joined.size()) {
        size_t end = joined.find('\0', pos);
        if (end == std::string::npos) end = joined.size();
        if (end == pos) break;
        texts.push_back(joined.substr(pos, end - pos));
        pos = end + 1;
    }
    return texts;
}

bool IsSafeFileName(const std::wstring& name) {
    if (name.empty() || name == L"." || name == L"..") return false;
    for (wchar_t c : name)
        if (c == L'/' || c < 0x20 || c == 0x7f) return false;
    return true;
}

bool HasControl(const std::wstring& text) {
    for (wchar_t c : text)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

// One Exec argument: quoted, with '"', '`', '$' and '\' escaped and '%' doubled.  The Exec value
// is also a desktop-entry string, whose own escaping then doubles every backslash.
std::string QuoteExecArgument(const std::string& arg) {
    std::string quoted = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (c == '%') {
            quoted += "%%";
        } else {
            quoted += c;
        }
    }
    quoted += '"';
    std::string out;
    for (char c : quoted) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
    return out;
}

std::string EscapeDesktopString(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\') out += "\\\\";
        else if (text[i] == ' ' && i == 0) out += "\\s";  // a leading blank would be trimmed
        else out += text[i];
    }
    return out;
}

}  // namespace

const HKEY HKEY_CURRENT_USER = &g_currentUser;
const HKEY HKEY_LOCAL_MACHINE = &g_localMachine;

CRegistry::CRegistry(HKEY root) : key_(root) {
}

CRegistry::~CRegistry() {
    std::free(valueBuffer_);
    Close();
}

bool CRegistry::Fail(uint32_t error) {
    lastError_ = error;
    return false;
}

int CRegistry::Open(uint32_t access, const wchar_t* subkey) {
    if (!key_) return Fail(ERROR_INVALID_HANDLE);
    if (!subkey) return Fail(ERROR_INVALID_PARAMETER);
    std::string path = JoinKeyPath(key_->path, WideToUtf8(std::wstring_view(subkey)));
    IniFileLock lock;
    IniDocument doc;
    if (uint32_t err = LoadStore(key_->root, doc)) return Fail(err);
    if (!KeyExists(doc, path)) return Fail(ERROR_FILE_NOT_FOUND);
    HKEY opened = new RegKeyRecord{key_->root, path, access, false};
    Close();  // a key opened before would otherwise leak
    key_ = opened;
    lastError_ = ERROR_SUCCESS;
    return 1;
}

void CRegistry::Close() {
    if (key_ && !key_->predefined) delete key_;
    key_ = nullptr;
}

int CRegistry::WriteValue(uint32_t size, uint32_t type, const wchar_t* name, const void* data) {
    if (!key_) return Fail(ERROR_INVALID_HANDLE);
    if (!(key_->access & KEY_SET_VALUE)) return Fail(ERROR_ACCESS_DENIED);
    if (!data && (size > 0 || type == REG_SZ)) return Fail(ERROR_INVALID_PARAMETER);

    std::string stored;
    switch (type) {
    case REG_SZ: {
        const wchar_t* text = static_cast<const wchar_t*>(data);
        size_t count = size == 0 ? std::wcslen(text) : size / sizeof(wchar_t);
        std::wstring value(text, count);
        value.resize(std::wcslen(value.c_str()));  // the data's closing NUL is not text
        stored = "sz:" + WideToUtf8(value);
        break;
    }
    case REG_DWORD: {
        if (size != sizeof(uint32_t)) return Fail(ERROR_INVALID_PARAMETER);
        uint32_t value;
        std::memcpy(&value, data, sizeof value);
        stored = "dword:" + DwordText(value);
        break;
    }
    case REG_MULTI_SZ: {
        const wchar_t* list = static_cast<const wchar_t*>(data);
        size_t count = size / sizeof(wchar_t);
        std::string joined;
        bool first = true;
        for (size_t i = 0; i < count;) {
            size_t end = i;
            while (end < count && list[end]) ++end;
            if (end == i) break;  // the empty text that ends the list
            if (!first) joined += '\0';
            joined += WideToUtf8(std::wstring_view(list + i, end - i));
            first = false;
            i = end + 1;
        }
        stored = "multi_sz:" + Base64Encode(joined);
        break;
    }
    case REG_BINARY: stored = "binary:" + Base64Encode(data, size); break;
    default: return Fail(ERROR_INVALID_PARAMETER);
    }

    IniFileLock lock;
    IniDocument doc;
    if (uint32_t err = LoadStore(key_->root, doc)) return Fail(err);
    if (!KeyExists(doc, key_->path)) return Fail(ERROR_KEY_DELETED);
    if (!doc.Set(key_->path, ValueKey(name), stored)) return Fail(ERROR_INVALID_PARAMETER);
    if (uint32_t err = SaveStore(key_->root, doc)) return Fail(err);
    lastError_ = ERROR_SUCCESS;
    return 1;
}

bool CRegistry::ReadRaw(const wchar_t* name, uint32_t& type, std::string& bytes) {
    if (!key_) return Fail(ERROR_INVALID_HANDLE);
    if (!(key_->access & KEY_QUERY_VALUE)) return Fail(ERROR_ACCESS_DENIED);
    std::optional<std::string> stored;
    {
        IniFileLock lock;
        IniDocument doc;
        if (uint32_t err = LoadStore(key_->root, doc)) return Fail(err);
        if (!KeyExists(doc, key_->path)) return Fail(ERROR_KEY_DELETED);
        stored = doc.Get(key_->path, ValueKey(name));
    }
    if (!stored) return Fail(ERROR_FILE_NOT_FOUND);

    size_t colon = stored->find(':');
    std::string prefix = colon == std::string::npos ? "" : stored->substr(0, colon);
    for (char& c : prefix) c = AsciiLower(c);
    std::string rest = colon == std::string::npos ? "" : stored->substr(colon + 1);
    if (prefix == "sz") {
        type = REG_SZ;
        bytes = rest;
    } else if (prefix == "dword") {
        uint32_t value;
        if (!ParseDword(rest, value)) return Fail(ERROR_INVALID_DATA);
        type = REG_DWORD;
        bytes.assign(reinterpret_cast<const char*>(&value), sizeof value);
    } else if (prefix == "multi_sz") {
        type = REG_MULTI_SZ;
        bytes = Base64Decode(rest);
    } else if (prefix == "binary") {
        type = REG_BINARY;
        bytes = Base64Decode(rest);
    } else {
        type = REG_SZ;  // written by hand
        bytes = *stored;
    }
    lastError_ = ERROR_SUCCESS;
    return true;
}

int CRegistry::ReadString(const wchar_t* name, const wchar_t** text, uint32_t* size) {
    std::free(valueBuffer_);
    valueBuffer_ = nullptr;
    if (text) *text = L"";
    if (size) *size = 0;
    if (!text) return Fail(ERROR_INVALID_PARAMETER);

    uint32_t type = 0;
    std::string bytes;
    if (!ReadRaw(name, type, bytes)) return 0;

    std::wstring wide;
    size_t byteCount = 0;
    if (type == REG_SZ) {
        wide = Utf8ToWide(bytes);
        byteCount = wide.size() * sizeof(wchar_t);
    } else if (type == REG_MULTI_SZ) {
        for (const std::string& t : SplitNulList(bytes)) {
            wide += Utf8ToWide(t);
            wide += L'\0';
        }
        if (!wide.empty()) wide += L'\0';
        byteCount = wide.size() * sizeof(wchar_t);
    }

    if (type == REG_SZ || type == REG_MULTI_SZ) {
        valueBuffer_ = std::calloc(wide.size() + 1, sizeof(wchar_t));
        if (!valueBuffer_) return Fail(ERROR_INVALID_DATA);
        std::wmemcpy(static_cast<wchar_t*>(valueBuffer_), wide.data(), wide.size());
    } else {
        // Raw bytes, padded so that the closing NUL wide character is aligned.
        size_t units = (bytes.size() + sizeof(wchar_t) - 1) / sizeof(wchar_t);
        valueBuffer_ = std::calloc(units + 1, sizeof(wchar_t));
        if (!valueBuffer_) return Fail(ERROR_INVALID_DATA);
        std::memcpy(valueBuffer_, bytes.data(), bytes.size());
        byteCount = bytes.size();
    }
    *text = static_cast<const wchar_t*>(valueBuffer_);
    if (size) *size = static_cast<uint32_t>(byteCount);
    return 1;
}

int CRegistry::ReadMultiString(const wchar_t* name, std::vector<std::wstring>& out) {
    uint32_t type = 0;
    std::string bytes;
    if (!ReadRaw(name, type, bytes)) return 0;
    if (type != REG_MULTI_SZ) return Fail(ERROR_INVALID_DATA);
    std::vector<std::string> texts = SplitNulList(bytes);
    if (texts.empty()) return 0;
    for (const std::string& t : texts) out.push_back(Utf8ToWide(t));
    return 1;
}

int CRegistry::DeleteValue(const wchar_t* name) {
    if (!key_) return Fail(ERROR_INVALID_HANDLE);
    if (!(key_->access & KEY_SET_VALUE)) return Fail(ERROR_ACCESS_DENIED);
    IniFileLock lock;
    IniDocument doc;
    if (uint32_t err = LoadStore(key_->root, doc)) return Fail(err);
    if (!KeyExists(doc, key_->path)) return Fail(ERROR_KEY_DELETED);
    if (!doc.DeleteKey(key_->path, ValueKey(name))) return Fail(ERROR_FILE_NOT_FOUND);
    if (uint32_t err = SaveStore(key_->root, doc)) return Fail(err);
    lastError_ = ERROR_SUCCESS;
    return 1;
}

std::string AutoStartFileName(const wchar_t* valueName) {
    if (!valueName || !IsSafeFileName(valueName)) return "";
    return WideToUtf8(valueName) + ".desktop";
}

std::string AutoStartEntryText(const wchar_t* data, const wchar_t* valueName) {
    if (AutoStartFileName(valueName).empty() || !data || !*data) return "";
    std::wstring command = data;
    if (HasControl(command)) return "";  // a line break would end the entry's line
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=" +
           EscapeDesktopString(WideToUtf8(valueName)) +
           "\n"
           "Exec=" +
           QuoteExecArgument(WideToUtf8(command)) +
           "\n"
           "X-GNOME-Autostart-enabled=true\n";
}

int SetAutoStart(const wchar_t* data, bool set, const wchar_t* valueName) {
    const std::string fileName = AutoStartFileName(valueName);
    if (fileName.empty()) return 0;
    std::string dir = platform::JoinPath(platform::SystemConfigDir(), "autostart");
    std::string file = platform::JoinPath(dir, fileName);

    if (!set) return platform::RemoveFile(file) ? 1 : 0;

    const std::string entry = AutoStartEntryText(data, valueName);
    if (entry.empty()) return 0;
    IniFileLock lock;
    if (!platform::MakeDirs(dir, 0755)) return 0;
    return platform::WriteFileAtomic(file, entry, 0644, true) ? 1 : 0;
}
