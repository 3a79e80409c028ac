// Text conversions and the small string, number, address, Base64 and digest helpers.
//
// Narrow text is UTF-8 (the "ANSI code page" is UTF-8 on this platform); wide text is wchar_t
// (UTF-32).  Invalid input is replaced by U+FFFD.  Heap copies ("Dup") are allocated with new[]
// and freed by the caller with delete[].  The "Static" converters write into one thread_local
// buffer per direction (4096 units, at most 4095 used and never splitting a character): a
// result stays valid until the next call of the same converter on the same thread (an empty text
// when the buffer could not be made).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Core conversions the others are built on.
std::wstring Utf8ToWide(std::string_view text);
std::string WideToUtf8(std::wstring_view text);

wchar_t* AnsiToWideDup(const char* text);
char* WideToAnsiDup(const wchar_t* text);
std::string WideToAnsiString(const wchar_t* text);
const wchar_t* AnsiToWideStatic(const char* text);
const char* WideToAnsiStatic(const wchar_t* text);
const char* WideToUtf8Static(const wchar_t* text);
char* WideToUtf8Dup(const wchar_t* text);
std::string WideToUtf8String(const wchar_t* text);
const wchar_t* Utf8ToWideStatic(const char* text);
wchar_t* Utf8ToWideDup(const char* text);
std::wstring Utf8ToWideString(const char* text);
std::wstring Utf8ToWideStd(const std::string& text);
void Utf8ToWideStd(const std::string& text, std::wstring& out);
void Utf8ToWideStdCopy(std::wstring& out, const std::string& text);

// Splits at every occurrence of sep (any length, left to right, no overlap).  Returns 0 for an
// empty text or separator (nothing appended), 1 when sep does not occur (whole text appended),
// else the number of separators plus 1, whatever keepEmpty dropped.
int SplitW(const std::wstring& text, const std::wstring& sep, std::vector<std::wstring>& out, bool keepEmpty);
int SplitA(const std::string& text, const std::string& sep, std::vector<std::string>& out, bool keepEmpty);
// Removes every character of chars from both ends.
std::string TrimA(const std::string& text, const std::string& chars);
// Replaces every occurrence of from (not empty) by to; inserted text is never rescanned.
std::string& ReplaceAll(std::string& text, const std::string& from, const std::string& to);
std::wstring ToUpperW(const std::wstring& text);
bool ContainsNoCase(const std::wstring& needle, const std::wstring& haystack);
bool StringEquals(const std::string& a, const std::string& b, bool ignoreCase);
std::string FormatStringA(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::wstring FormatStringW(const wchar_t* format, ...);
// new[] buffer, or null when the formatted text is empty.
char* FormatAlloc(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::wstring IntToWString(int n);
// The name followed by n in decimal ("route", 3 -> "route3"): the keys of a numbered INI list.
std::wstring NumberedKey(const wchar_t* name, int n);
const wchar_t* FindLastWideChar(const wchar_t* text, wchar_t ch);
// "%" and two hexadecimal digits become that byte, "+" a space; everything else is copied, a "%"
// that starts no such escape included.
std::string UrlDecode(const std::string& text);
// Local time through wcsftime; time 0 means now; null format means "%Y-%m-%d %H:%M:%S".
// Returns the number of characters written (0 on failure; the buffer then holds "").
size_t FormatTime(const wchar_t* format, int64_t time, wchar_t* buffer, size_t size);
double AbsTimeDiff(int64_t a, int64_t b);
// "0 B", "%d B", "%.2f K", "%.2f M", "%.2f G"; a limit belongs to the lower unit.
void FormatByteSize(int64_t bytes, size_t size, wchar_t* buffer);
std::wstring FormatByteSize(int64_t bytes);
// Uniform in 0..n inclusive.
int RandomInRange(int n);
// 1 to maxDigits (at most 19) decimal digits and nothing else, with a value of at most max: true
// with value set, else false with value untouched.  No sign, blank or other leniency.
bool ParseDecimalDigits(std::string_view text, size_t maxDigits, uint64_t max, uint64_t& value);

// Exactly four dot-separated decimal parts, each at most 255 and without leading zeros, the first
// not 0: the form the routes are made from (inet_pton), so "010.1.1.1" is refused.
bool IsValidIPv4(const wchar_t* text);
bool IsValidIPv4A(const char* text);
// Mask with n leading one bits, network byte order.  False (mask untouched) unless 0 <= n <= 32.
bool PrefixToNetmask(int n, uint32_t& maskNetworkOrder);
// "a.b.c.d/n": cuts the text at '/' in place and returns n; 32 with the text untouched when
// there is no '/'.  Returns -1 (text untouched) when the prefix is not 1 to 3 digits of 0..32.
int SplitCidrPrefix(char* text);

std::string Base64Encode(const void* data, size_t length);
std::string Base64Encode(std::string_view data);
// Stops at the first '=' or non-alphabet byte, keeping what it decoded so far.
std::string Base64Decode(const std::string& text);
std::string Base64UrlDecode(const std::string& text);
// The whole text as Base64 of either alphabet ("+/" or the URL-safe "-_"), with or without its
// "=" padding.  False for any other character, padding that is not at the end or does not fit
// the length, or a last group of a single character.
bool Base64DecodeStrict(std::string_view text, std::string& out);

// Checks of text from outside.
// A byte below 0x20 but the tab (which shows as a blank), or DEL.
bool HasControlCharacter(std::string_view text);
// A CR, LF or NUL: what an INI value cannot hold.
bool HoldsLineBreakOrNul(const std::wstring& text);
// Well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool IsValidUtf8(std::string_view text);
// At most maxBytes of the text to quote in a message, whole characters only, followed by "..."
// when cut: control characters become blanks and ill-formed UTF-8 a "?".
std::string PrintablePrefix(std::string_view text, size_t maxBytes);
// 16-byte digest as 32 lower-case hex characters plus NUL.
void Md5DigestToHex(const unsigned char digest[16], char out[33]);
// MD5 over exactly the first 82 bytes of data; false when fewer than 82 bytes are given.
bool Md5Hex82(const void* data, size_t length, char out[33]);
// MD5 of the whole text as lower-case hex.
std::string Md5Hex(std::string_view data);
