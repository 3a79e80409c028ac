#include "foundation/text.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <memory>
#include <new>
#include <optional>
#include <random>

#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/md5.h>

#include "platform/netsys.h"

namespace {

constexpr size_t kStaticUnits = 4096;
constexpr char32_t kReplacement = 0xFFFD;

bool IsCont(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// Decodes one character at p (p < end); sets used to the bytes consumed.  An ill-formed
// sequence gives U+FFFD and consumes only its maximal valid prefix (at least one byte), so
// the byte that broke it starts the next character.
char32_t DecodeUtf8(const unsigned char* p, const unsigned char* end, size_t& used) {
    const unsigned char b0 = p[0];
    used = 1;
    if (b0 < 0x80) return b0;

    size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    char32_t cp;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;  // overlong
        if (b0 == 0xED) hi = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;  // overlong
        if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        return kReplacement;  // stray continuation, overlong lead C0/C1, or F5..FF
    }

    for (size_t i = 1; i <= need; ++i) {
        if (p + i >= end) return kReplacement;  // truncated
        const unsigned char c = p[i];
        if (i == 1 ? (c < lo || c > hi) : !IsCont(c)) return kReplacement;
        cp = (cp << 6) | (c & 0x3F);
        used = i + 1;
    }
    return cp;
}

// Encodes one wide character; surrogates and values past U+10FFFF become U+FFFD.
size_t EncodeUtf8(wchar_t wc, char out[4]) {
    uint32_t cp = static_cast<uint32_t>(wc);
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacement;
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

// A thread's buffer of one converter, made at its first use: static thread-local arrays would be
// cleared in every thread the process starts (each proxy session and gateway relay), and 40 KiB of
// them were most of an idle session's memory.  Null when memory ran out.
template <typename Char, int Direction>
Char* StaticBuffer() {
    thread_local std::unique_ptr<Char[]> buffer;
    if (!buffer) buffer.reset(new (std::nothrow) Char[kStaticUnits]);
    return buffer.get();
}

// Each direction has its own buffer, so the ANSI and UTF-8 results may be held together even
// though both are UTF-8 here.
template <int Direction>
const wchar_t* Utf8ToWideBuffer(const char* text) {
    wchar_t* buffer = StaticBuffer<wchar_t, Direction>();
    if (buffer == nullptr) return L"";
    size_t n = 0;
    if (text) {
        const auto* p = reinterpret_cast<const unsigned char*>(text);
        const auto* end = p + std::strlen(text);
        while (p < end && n < kStaticUnits - 1) {
            size_t used;
            buffer[n++] = static_cast<wchar_t>(DecodeUtf8(p, end, used));
            p += used;
        }
    }
    buffer[n] = L'\0';
    return buffer;
}

template <int Direction>
const char* WideToUtf8Buffer(const wchar_t* text) {
    char* buffer = StaticBuffer<char, Direction>();
    if (buffer == nullptr) return "";
    size_t n = 0;
    if (text) {
        for (; *text; ++text) {
            char bytes[4];
            const size_t len = EncodeUtf8(*text, bytes);
            if (n + len > kStaticUnits - 1) break;  // never split a character
            std::memcpy(buffer + n, bytes, len);
            n += len;
        }
    }
    buffer[n] = '\0';
    return buffer;
}

template <typename Char>
Char* DupOf(const std::basic_string<Char>& s) {
    Char* out = new Char[s.size() + 1];
    std::memcpy(out, s.data(), s.size() * sizeof(Char));
    out[s.size()] = Char();
    return out;
}

template <typename String>
int SplitImpl(const String& text, const String& sep, std::vector<String>& out, bool keepEmpty) {
    if (text.empty() || sep.empty()) return 0;
    size_t start = 0;
    int count = 1;
    for (size_t pos; (pos = text.find(sep, start)) != String::npos; start = pos + sep.size()) {
        if (pos > start || keepEmpty) out.push_back(text.substr(start, pos - start));
        ++count;
    }
    if (count == 1) {
        out.push_back(text);
        return 1;
    }
    if (start < text.size() || keepEmpty) out.push_back(text.substr(start));
    return count;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Base64Value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

// ---- Conversions ----

std::wstring Utf8ToWide(std::string_view text) {
    std::wstring out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        if (*p < 0x80) {  // ASCII, the most of most text
            out.push_back(static_cast<wchar_t>(*p++));
            continue;
        }
        size_t used;
        out.push_back(static_cast<wchar_t>(DecodeUtf8(p, end, used)));
        p += used;
    }
    return out;
}

std::string WideToUtf8(std::wstring_view text) {
    std::string out;
    out.reserve(text.size());
    for (wchar_t wc : text) {
        // Most text is ASCII, one byte as it is.
        if (static_cast<uint32_t>(wc) < 0x80) {
            out.push_back(static_cast<char>(wc));
            continue;
        }
        char bytes[4];
        out.append(bytes, EncodeUtf8(wc, bytes));
    }
    return out;
}

wchar_t* AnsiToWideDup(const char* text) {
    return Utf8ToWideDup(text);
}
char* WideToAnsiDup(const wchar_t* text) {
    return WideToUtf8Dup(text);
}
std::string WideToAnsiString(const wchar_t* text) {
    return WideToUtf8String(text);
}
const wchar_t* AnsiToWideStatic(const char* text) {
    return Utf8ToWideBuffer<0>(text);
}
const char* WideToAnsiStatic(const wchar_t* text) {
    return WideToUtf8Buffer<0>(text);
}
const char* WideToUtf8Static(const wchar_t* text) {
    return WideToUtf8Buffer<1>(text);
}

char* WideToUtf8Dup(const wchar_t* text) {
    if (!text) return nullptr;
    return DupOf(WideToUtf8(text));
}

std::string WideToUtf8String(const wchar_t* text) {
    return text ? WideToUtf8(text) : std::string();
}

const wchar_t* Utf8ToWideStatic(const char* text) {
    return Utf8ToWideBuffer<1>(text);
}

wchar_t* Utf8ToWideDup(const char* text) {
    if (!text) return nullptr;
    return DupOf(Utf8ToWide(text));
}

std::wstring Utf8ToWideString(const char* text) {
    return text ? Utf8ToWide(text) : std::wstring();
}
std::wstring Utf8ToWideStd(const std::string& text) {
    return Utf8ToWide(text);
}
void Utf8ToWideStd(const std::string& text, std::wstring& out) {
    out = Utf8ToWide(text);
}
void Utf8ToWideStdCopy(std::wstring& out, const std::string& text) {
    out = Utf8ToWide(text);
}

// ---- String helpers ----

int SplitW(const std::wstring& text, const std::wstring& sep, std::vector<std::wstring>& out, bool keepEmpty) {
    return SplitImpl(text, sep, out, keepEmpty);
}

int SplitA(const std::string& text, const std::string& sep, std::vector<std::string>& out, bool keepEmpty) {
    return SplitImpl(text, sep, out, keepEmpty);
}

std::string TrimA(const std::string& text, const std::string& chars) {
    const size_t first = text.find_first_not_of(chars);
    if (first == std::string::npos) return std::string();
    const size_t last = text.find_last_not_of(chars);
    return text.substr(first, last - first + 1);
}

std::string& ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
    if (from.empty()) return text;  // would never advance
    size_t pos = text.find(from);
    if (pos == std::string::npos) return text;
    // Built anew: replacing in place moves the whole tail at every occurrence.
    std::string out;
    out.reserve(text.size());
    size_t start = 0;
    for (; pos != std::string::npos; pos = text.find(from, start)) {
        out.append(text, start, pos - start);
        out += to;
        start = pos + from.size();
    }
    out.append(text, start, std::string::npos);
    text.swap(out);
    return text;
}

std::wstring ToUpperW(const std::wstring& text) {
    std::wstring out(text);
    // toupper is only defined for byte values; anything wider is left as it is.
    for (wchar_t& c : out)
        if (c >= 0 && c <= 0xFF) c = static_cast<wchar_t>(std::toupper(static_cast<int>(c)));
    return out;
}

bool ContainsNoCase(const std::wstring& needle, const std::wstring& haystack) {
    return ToUpperW(haystack).find(ToUpperW(needle)) != std::wstring::npos;
}

bool StringEquals(const std::string& a, const std::string& b, bool ignoreCase) {
    if (!ignoreCase) return a == b;
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string FormatStringA(const char* format, ...) {
    if (!format) return std::string();
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    const int len = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string out;
    if (len > 0) {
        out.resize(static_cast<size_t>(len));
        std::vsnprintf(out.data(), out.size() + 1, format, args);
    }
    va_end(args);
    return out;
}

std::wstring FormatStringW(const wchar_t* format, ...) {
    if (!format) return std::wstring();
    // vswprintf cannot measure, so print into a memory stream that grows as needed.
    wchar_t* data = nullptr;
    size_t size = 0;
    FILE* stream = open_wmemstream(&data, &size);
    if (!stream) return std::wstring();
    va_list args;
    va_start(args, format);
    const int len = std::vfwprintf(stream, format, args);
    va_end(args);
    std::fclose(stream);
    std::wstring out;
    if (len > 0 && data) out.assign(data, size);
    std::free(data);
    return out;
}

char* FormatAlloc(const char* format, ...) {
    if (!format) return nullptr;
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    const int len = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    char* out = nullptr;
    if (len > 0) {
        out = new char[static_cast<size_t>(len) + 1];
        std::vsnprintf(out, static_cast<size_t>(len) + 1, format, args);
    }
    va_end(args);
    return out;
}

std::wstring IntToWString(int n) {
    return std::to_wstring(n);
}

std::wstring NumberedKey(const wchar_t* name, int n) {
    // Not std::to_wstring: it formats through swprintf, which costs more than the lookup.
    std::wstring key = name;
    for (const char digit : std::to_string(n)) key += static_cast<wchar_t>(digit);
    return key;
}

bool HoldsLineBreakOrNul(const std::wstring& text) {
    return text.find_first_of(std::wstring(L"\r\n\0", 3)) != std::wstring::npos;
}

const wchar_t* FindLastWideChar(const wchar_t* text, wchar_t ch) {
    return text ? std::wcsrchr(text, ch) : nullptr;
}

std::string UrlDecode(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const int high = c == '%' && text.size() - i >= 3 ? HexValue(text[i + 1]) : -1;
        const int low = high >= 0 ? HexValue(text[i + 2]) : -1;
        if (low >= 0) {
            out.push_back(static_cast<char>(high * 16 + low));
            i += 2;
        } else if (c == '+') {
            out.push_back(' ');
        } else {
            // Also a '%' that starts no escape: "50% off" is a name as typed.
            out.push_back(c);
        }
    }
    return out;
}

size_t FormatTime(const wchar_t* format, int64_t time, wchar_t* buffer, size_t size) {
    if (!buffer || size == 0) return 0;
    buffer[0] = L'\0';
    std::time_t t = time == 0 ? std::time(nullptr) : static_cast<std::time_t>(time);
    std::tm local{};
    if (!localtime_r(&t, &local)) return 0;
    const size_t n = std::wcsftime(buffer, size, format ? format : L"%Y-%m-%d %H:%M:%S", &local);
    if (n == 0) buffer[0] = L'\0';
    return n;
}

double AbsTimeDiff(int64_t a, int64_t b) {
    // Unsigned subtraction: the difference of two extreme values must not overflow.
    const uint64_t d = a >= b ? static_cast<uint64_t>(a) - static_cast<uint64_t>(b)
                              : static_cast<uint64_t>(b) - static_cast<uint64_t>(a);
    return static_cast<double>(d);
}

std::wstring FormatByteSize(int64_t bytes) {
    constexpr int64_t kK = 1024, kM = kK * 1024, kG = kM * 1024;
    if (bytes < 0) return L"0 B";
    if (bytes <= kK) return FormatStringW(L"%d B", static_cast<int>(bytes));
    if (bytes <= kM) return FormatStringW(L"%.2f K", static_cast<double>(bytes) / kK);
    if (bytes <= kG) return FormatStringW(L"%.2f M", static_cast<double>(bytes) / kM);
    return FormatStringW(L"%.2f G", static_cast<double>(bytes) / kG);
}

void FormatByteSize(int64_t bytes, size_t size, wchar_t* buffer) {
    if (!buffer || size == 0) return;
    const std::wstring text = FormatByteSize(bytes);
    const size_t n = std::min(text.size(), size - 1);
    std::wmemcpy(buffer, text.data(), n);
    buffer[n] = L'\0';
}

int RandomInRange(int n) {
    if (n <= 0) return 0;
    std::random_device device;
    std::mt19937 generator(device());
    return std::uniform_int_distribution<int>(0, n)(generator);
}

bool ParseDecimalDigits(std::string_view text, size_t maxDigits, uint64_t max, uint64_t& value) {
    if (text.empty() || text.size() > maxDigits) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > max) return false;
    value = v;
    return true;
}

// ---- Addresses ----

bool IsValidIPv4(const wchar_t* text) {
    return text != nullptr && IsValidIPv4A(WideToUtf8(text).c_str());
}
bool IsValidIPv4A(const char* text) {
    if (text == nullptr) return false;
    // The parser the routes are made with: an address it refuses would be accepted, saved and
    // listed, but never routed.
    const std::optional<uint32_t> address = platform::Ipv4FromText(text);
    return address && (ntohl(*address) >> 24) != 0;
}

bool PrefixToNetmask(int n, uint32_t& maskNetworkOrder) {
    if (n < 0 || n > 32) return false;
    const uint32_t host = n == 0 ? 0u : 0xFFFFFFFFu << (32 - n);
    maskNetworkOrder = htonl(host);
    return true;
}

int SplitCidrPrefix(char* text) {
    if (!text) return -1;
    char* slash = std::strchr(text, '/');
    if (!slash) return 32;
    const char* p = slash + 1;
    int value = 0, digits = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (++digits > 3) return -1;
        value = value * 10 + (*p - '0');
    }
    if (digits == 0 || *p != '\0' || value > 32) return -1;
    *slash = '\0';
    return value;
}

// ---- Base64 and digests ----

std::string Base64Encode(const void* data, size_t length) {
    std::string out;
    if (!data || length == 0) return out;
    const auto* p = static_cast<const unsigned char*>(data);
    out.reserve((length + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
        out.push_back(kBase64Alphabet[(v >> 18) & 0x3F]);
        out.push_back(kBase64Alphabet[(v >> 12) & 0x3F]);
        out.push_back(kBase64Alphabet[(v >> 6) & 0x3F]);
        out.push_back(kBase64Alphabet[v & 0x3F]);
    }
    const size_t rest = length - i;
    if (rest > 0) {
        uint32_t v = uint32_t{p[i]} << 16;
        if (rest == 2) v |= uint32_t{p[i + 1]} << 8;
        out.push_back(kBase64Alphabet[(v >> 18) & 0x3F]);
        out.push_back(kBase64Alphabet[(v >> 12) & 0x3F]);
        if (rest == 2) {
            out.push_back(kBase64Alphabet[(v >> 6) & 0x3F]);
            out.push_back('=');
        } else {
            out.append("==");
        }
    }
    return out;
}

std::string Base64Encode(std::string_view data) {
    return Base64Encode(data.data(), data.size());
}

std::string Base64Decode(const std::string& text) {
    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    uint32_t group = 0;
    int count = 0;
    for (unsigned char c : text) {
        const int v = Base64Value(c);
        if (v < 0) break;  // '=' or any byte outside the alphabet ends the data
        group = (group << 6) | static_cast<uint32_t>(v);
        if (++count == 4) {
            out.push_back(static_cast<char>(group >> 16));
            out.push_back(static_cast<char>(group >> 8));
            out.push_back(static_cast<char>(group));
            group = 0;
            count = 0;
        }
    }
    if (count == 2) {
        out.push_back(static_cast<char>(group >> 4));
    } else if (count == 3) {
        out.push_back(static_cast<char>(group >> 10));
        out.push_back(static_cast<char>(group >> 2));
    }
    return out;
}

std::string Base64UrlDecode(const std::string& text) {
    std::string standard(text);
    for (char& c : standard) {
        if (c == '-') c = '+';
        else if (c == '_') c = '/';
    }
    return Base64Decode(standard);
}

bool Base64DecodeStrict(std::string_view text, std::string& out) {
    size_t length = text.size();
    size_t padding = 0;
    while (length > 0 && text[length - 1] == '=' && padding < 2) {
        --length;
        ++padding;
    }
    if ((padding > 0 && text.size() % 4 != 0) || length % 4 == 1) return false;
    const std::string data(text.substr(0, length));
    // Every byte in either alphabet: the decoder then reads all of it.
    for (const char c : data)
        if (Base64Value(static_cast<unsigned char>(c)) < 0 && c != '-' && c != '_') return false;
    out = Base64UrlDecode(data);
    return true;
}

namespace {

// DecodeUtf8's U+FFFD of an ill-formed sequence; a well-formed U+FFFD is its three bytes EF BF BD.
bool IllFormedUtf8(char32_t c, const unsigned char* p, size_t used) {
    return c == kReplacement && !(used == 3 && p[0] == 0xEF && p[1] == 0xBF && p[2] == 0xBD);
}

}  // namespace

bool HasControlCharacter(std::string_view text) {
    for (const char c : text)
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F) return true;
    return false;
}

bool IsValidUtf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        size_t used = 0;
        if (IllFormedUtf8(DecodeUtf8(p, end, used), p, used)) return false;
        p += used;
    }
    return true;
}

std::string PrintablePrefix(std::string_view text, size_t maxBytes) {
    std::string out;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        size_t used;
        const char32_t c = DecodeUtf8(p, end, used);
        // Control characters (line breaks, NUL, escapes) become blanks, broken UTF-8 a '?'.
        const std::string_view shown = IllFormedUtf8(c, p, used) ? std::string_view("?")
                                       : c < 0x20 || c == 0x7F
                                           ? std::string_view(" ")
                                           : std::string_view(reinterpret_cast<const char*>(p), used);
        if (out.size() + shown.size() > maxBytes) return out + "...";
        out.append(shown);
        p += used;
    }
    return out;
}

void Md5DigestToHex(const unsigned char digest[16], char out[33]) {
    static const char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
        out[2 * i] = kHex[digest[i] >> 4];
        out[2 * i + 1] = kHex[digest[i] & 0x0F];
    }
    out[32] = '\0';
}

bool Md5Hex82(const void* data, size_t length, char out[33]) {
    if (!data || length < 82) {
        if (out) out[0] = '\0';
        return false;
    }
    unsigned char digest[CryptoPP::Weak::MD5::DIGESTSIZE];
    CryptoPP::Weak::MD5().CalculateDigest(digest, static_cast<const CryptoPP::byte*>(data), 82);
    Md5DigestToHex(digest, out);
    return true;
}

std::string Md5Hex(std::string_view data) {
    unsigned char digest[CryptoPP::Weak::MD5::DIGESTSIZE];
    CryptoPP::Weak::MD5().CalculateDigest(digest, reinterpret_cast<const CryptoPP::byte*>(data.data()), data.size());
    char hex[33];
    Md5DigestToHex(digest, hex);
    return hex;
}
