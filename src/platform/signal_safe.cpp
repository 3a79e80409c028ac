#include "platform/signal_safe.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace platform {

namespace {

std::atomic<int> g_memFd{-1};

struct Sink {
    char* out;
    size_t cap;
    size_t length = 0;
    void Put(char c) {
        if (length + 1 < cap) out[length] = c;
        length++;
    }
    void Repeat(char c, int count) {
        for (int i = 0; i < count; i++) Put(c);
    }
};

// Digits of value in the base, most significant first; returns the count.
int Digits(unsigned long long value, unsigned base, bool upper, char* digits) {
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char reversed[24];
    int n = 0;
    do {
        reversed[n++] = set[value % base];
        value /= base;
    } while (value != 0);
    for (int i = 0; i < n; i++) digits[i] = reversed[n - 1 - i];
    return n;
}

void PutField(Sink& sink, const char* prefix, const char* text, int length, int width, bool left, bool zero) {
    const int prefixLength = int(std::strlen(prefix));
    const int pad = width > length + prefixLength ? width - length - prefixLength : 0;
    if (!left && !zero) sink.Repeat(' ', pad);
    for (int i = 0; i < prefixLength; i++) sink.Put(prefix[i]);
    if (!left && zero) sink.Repeat('0', pad);
    for (int i = 0; i < length; i++) sink.Put(text[i]);
    if (left) sink.Repeat(' ', pad);
}

}  // namespace

size_t SafeFormatV(char* out, size_t cap, const char* format, va_list args) {
    Sink sink{out, cap};
    for (const char* p = format; *p != '\0'; p++) {
        if (*p != '%') {
            sink.Put(*p);
            continue;
        }
        p++;
        bool left = false, zero = false;
        for (;; p++) {
            if (*p == '-') left = true;
            else if (*p == '0') zero = true;
            else if (*p != ' ' && *p != '+' && *p != '#') break;
        }
        int width = 0;
        if (*p == '*') {
            width = va_arg(args, int);
            if (width < 0) {
                left = true;
                width = -width;
            }
            p++;
        }
        while (*p >= '0' && *p <= '9') width = width * 10 + (*p++ - '0');
        int precision = -1;
        if (*p == '.') {
            precision = 0;
            p++;
            while (*p >= '0' && *p <= '9') precision = precision * 10 + (*p++ - '0');
        }
        int longs = 0, shorts = 0;
        for (;; p++) {
            if (*p == 'l') longs++;
            else if (*p == 'z' || *p == 'j') longs = 2;
            else if (*p == 'h') shorts++;
            else break;
        }
        if (left) zero = false;
        char digits[24];
        switch (*p) {
        case 'd':
        case 'i': {
            long long value = longs >= 2   ? va_arg(args, long long)
                              : longs == 1 ? va_arg(args, long)
                                           : va_arg(args, int);
            if (longs == 0 && shorts == 1) value = static_cast<short>(value);
            if (longs == 0 && shorts >= 2) value = static_cast<signed char>(value);
            unsigned long long magnitude =
                value < 0 ? 0ull - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
            PutField(sink, value < 0 ? "-" : "", digits, Digits(magnitude, 10, false, digits), width, left, zero);
            break;
        }
        case 'u':
        case 'x':
        case 'X': {
            unsigned long long value = longs >= 2   ? va_arg(args, unsigned long long)
                                       : longs == 1 ? va_arg(args, unsigned long)
                                                    : va_arg(args, unsigned);
            if (longs == 0 && shorts == 1) value = static_cast<unsigned short>(value);
            if (longs == 0 && shorts >= 2) value = static_cast<unsigned char>(value);
            PutField(sink, "", digits, Digits(value, *p == 'u' ? 10 : 16, *p == 'X', digits), width, left, zero);
            break;
        }
        case 'p': {
            auto value = reinterpret_cast<uintptr_t>(va_arg(args, void*));
            PutField(sink, "0x", digits, Digits(value, 16, false, digits), width, left, zero);
            break;
        }
        case 'c': {
            char c = char(va_arg(args, int));
            PutField(sink, "", &c, 1, width, left, false);
            break;
        }
        case 's': {
            const char* text = va_arg(args, const char*);
            if (text == nullptr) text = "(null)";
            int length = 0;
            while (text[length] != '\0' && (precision < 0 || length < precision)) length++;
            PutField(sink, "", text, length, width, left, false);
            break;
        }
        case '%': sink.Put('%'); break;
        case '\0':
            p--;  // a lone '%' at the end
            break;
        default:
            sink.Put('%');
            sink.Put(*p);
            break;
        }
    }
    if (cap > 0) out[sink.length < cap ? sink.length : cap - 1] = '\0';
    return sink.length < cap ? sink.length : (cap > 0 ? cap - 1 : 0);
}

size_t SafeFormat(char* out, size_t cap, const char* format, ...) {
    va_list args;
    va_start(args, format);
    size_t n = SafeFormatV(out, cap, format, args);
    va_end(args);
    return n;
}

bool OpenSafeMemoryReader() {
    if (g_memFd.load() >= 0) return true;
    int fd = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int expected = -1;
    if (!g_memFd.compare_exchange_strong(expected, fd)) ::close(fd);
    return true;
}

size_t SafeReadMemory(uintptr_t address, void* out, size_t size) {
    const int fd = g_memFd.load();
    if (fd < 0) return 0;
    size_t done = 0;
    while (done < size) {
        const uintptr_t at = address + done;
        if (at < address || at > uintptr_t(INT64_MAX)) break;
        ssize_t n = ::pread(fd, static_cast<char*>(out) + done, size - done, off_t(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += size_t(n);
    }
    return done;
}

bool SafeWriteAll(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= size_t(n);
    }
    return true;
}

pid_t SafeThreadId() {
    return pid_t(::syscall(SYS_gettid));
}

CivilTime CivilFromUnixSeconds(int64_t seconds) {
    int64_t days = seconds / 86400;
    int64_t rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        days--;
    }
    // Days to year, month, day in the proleptic Gregorian calendar, eras of 400 years from 0000-03-01.
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t dayOfEra = days - era * 146097;
    const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64_t monthIndex = (5 * dayOfYear + 2) / 153;
    CivilTime t;
    t.day = int(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
    t.month = int(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
    t.year = int(yearOfEra + era * 400 + (t.month <= 2 ? 1 : 0));
    t.hour = int(rest / 3600);
    t.minute = int(rest / 60 % 60);
    t.second = int(rest % 60);
    return t;
}

size_t SafeUtf8ToUtf16(const char* in, size_t size, char16_t* out, size_t cap, size_t* consumed) {
    const auto* s = reinterpret_cast<const unsigned char*>(in);
    size_t i = 0, n = 0;
    while (i < size) {
        uint32_t cp = 0xFFFD;
        size_t used = 1;
        const unsigned char b = s[i];
        int extra = b < 0x80 ? 0 : (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : -1;
        if (extra == 0) cp = b;
        if (extra > 0 && i + size_t(extra) < size) {
            uint32_t value = b & (0x3F >> extra);
            bool ok = true;
            for (int k = 1; k <= extra; k++) {
                if ((s[i + size_t(k)] & 0xC0) != 0x80) {
                    ok = false;
                    break;
                }
                value = (value << 6) | (s[i + size_t(k)] & 0x3F);
            }
            static constexpr uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
            if (ok && value >= kMinimum[extra] && value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF)) {
                cp = value;
                used = size_t(extra) + 1;
            }
        }
        const size_t units = cp >= 0x10000 ? 2 : 1;
        if (n + units > cap) break;
        if (units == 2) {
            out[n++] = char16_t(0xD800 + ((cp - 0x10000) >> 10));
            out[n++] = char16_t(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            out[n++] = char16_t(cp);
        }
        i += used;
    }
    if (consumed != nullptr) *consumed = i;
    return n;
}

bool ParseMapsLine(const char* line, size_t length, MapsEntry* out) {
    // "start-end perms offset dev inode   path"
    size_t i = 0;
    auto hex = [&](uint64_t* value) {
        size_t first = i;
        uint64_t v = 0;
        while (i < length) {
            const char c = line[i];
            int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
            if (d < 0) break;
            v = (v << 4) | uint64_t(d);
            i++;
        }
        *value = v;
        return i > first;
    };
    auto skipField = [&] {
        while (i < length && line[i] != ' ') i++;
    };
    auto skipSpaces = [&] {
        while (i < length && line[i] == ' ') i++;
    };
    uint64_t start = 0, end = 0, offset = 0;
    if (!hex(&start) || i >= length || line[i++] != '-' || !hex(&end)) return false;
    skipSpaces();
    if (i + 4 > length) return false;
    std::memcpy(out->perms, line + i, 4);
    out->perms[4] = '\0';
    i += 4;
    skipSpaces();
    if (!hex(&offset)) return false;
    skipSpaces();
    skipField();  // device
    skipSpaces();
    skipField();  // inode
    skipSpaces();
    out->start = uintptr_t(start);
    out->end = uintptr_t(end);
    out->offset = offset;
    out->path = line + i;
    out->pathLength = length - i;
    return true;
}

bool SafeLineReader::Next(const char** line, size_t* length) {
    constexpr size_t kCap = sizeof(buffer_) - 1;
    for (;;) {
        if (const void* nl = std::memchr(buffer_ + begin_, '\n', end_ - begin_)) {
            const size_t p = size_t(static_cast<const char*>(nl) - buffer_);
            const char* start = buffer_ + begin_;
            const size_t n = p - begin_;
            begin_ = p + 1;
            if (skipping_) {
                skipping_ = false;  // the tail of a line that was cut
                continue;
            }
            *line = start;
            *length = n;
            return true;
        }
        if (skipping_) {
            begin_ = end_ = 0;
        } else if (begin_ > 0) {
            std::memmove(buffer_, buffer_ + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        if (eof_ || end_ == kCap) {
            if (end_ == 0) return false;
            *line = buffer_;
            *length = end_;
            skipping_ = !eof_;
            begin_ = end_ = 0;
            return true;
        }
        ssize_t n = ::read(fd_, buffer_ + end_, kCap - end_);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            eof_ = true;
            continue;
        }
        end_ += size_t(n);
    }
}

bool FindMapping(uintptr_t address, MapsEntry* out, char* pathBuffer, size_t pathCap) {
    const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    SafeLineReader reader(fd);
    const char* line = nullptr;
    size_t length = 0;
    bool found = false;
    while (!found && reader.Next(&line, &length)) {
        MapsEntry entry;
        if (!ParseMapsLine(line, length, &entry) || address < entry.start || address >= entry.end) continue;
        *out = entry;
        size_t n = entry.pathLength < pathCap ? entry.pathLength : (pathCap > 0 ? pathCap - 1 : 0);
        if (pathCap > 0) {
            std::memcpy(pathBuffer, entry.path, n);
            pathBuffer[n] = '\0';
        }
        out->path = pathBuffer;
        out->pathLength = n;
        found = true;
    }
    ::close(fd);
    return found;
}

}  // namespace platform
