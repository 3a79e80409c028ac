#include "foundation/data_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/aes.h>
#include <cryptopp/md5.h>
#include <cryptopp/modes.h>

#include "foundation/sysutil.h"
#include "foundation/text.h"

namespace {

constexpr unsigned char kMagic[4] = {'M', 'C', '#', '#'};
constexpr char kTag[] = "morvixdatafile#";
constexpr size_t kTagSize = sizeof kTag - 1;
constexpr unsigned char kTrailer[4] = {'#', 'M', 'C', 0};
constexpr size_t kVersionOffset = 4;
constexpr size_t kTagOffset = 8;
constexpr size_t kDigestOffset = 23;
constexpr size_t kLengthOffset = 39;
static_assert(kDigestOffset + 16 == kLengthOffset && kLengthOffset + 4 == kDataFileHeaderSize);

std::atomic<size_t> g_maxBytes{kDataFileMaxBytes};

size_t MaxBytes() {
    return g_maxBytes.load(std::memory_order_relaxed);
}

void Md5(const void* data, size_t length, unsigned char digest[16]) {
    CryptoPP::Weak::MD5().CalculateDigest(digest, static_cast<const CryptoPP::byte*>(data), length);
}

// The first 16 characters of the lower-case hex MD5, taken as 16 key bytes.
void Md5HexPrefix(const void* data, size_t length, unsigned char out[16]) {
    unsigned char digest[16];
    Md5(data, length, digest);
    char hex[33];
    Md5DigestToHex(digest, hex);
    std::memcpy(out, hex, 16);
}

void Cfb(bool encrypt, const unsigned char key[16], const unsigned char iv[16], const unsigned char* in,
         unsigned char* out, size_t length) {
    if (encrypt) {
        CryptoPP::CFB_Mode<CryptoPP::AES>::Encryption cipher(key, 16, iv);
        cipher.ProcessData(out, in, length);
    } else {
        CryptoPP::CFB_Mode<CryptoPP::AES>::Decryption cipher(key, 16, iv);
        cipher.ProcessData(out, in, length);
    }
}

bool TagMatches(const unsigned char* p) {
    for (size_t i = 0; i < kTagSize; ++i) {
        unsigned char c = p[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
        if (c != static_cast<unsigned char>(kTag[i])) return false;
    }
    return true;
}

bool VersionTailValid(const unsigned char version[4]) {
    return version[1] == 1 && version[2] == 1 && version[3] == 1;
}

bool Base64VersionValid(const unsigned char version[4]) {
    return VersionTailValid(version) && (version[0] == 1 || version[0] == 2);
}

// Without waiting for a writer when the path is a FIFO (the read then refuses it).
FILE* OpenForReading(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return nullptr;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    FILE* file = ::fdopen(fd, "rb");
    if (file == nullptr) ::close(fd);
    return file;
}

int32_t ReadInt32Le(const unsigned char* p) {
    const uint32_t v = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
    return static_cast<int32_t>(v);
}

}  // namespace

size_t SetDataFileMaxBytesForTest(size_t bytes) {
    return g_maxBytes.exchange(bytes ? bytes : kDataFileMaxBytes);
}

void DataFileKeyV3Input(unsigned char out[114]) {
    std::memcpy(out, kDataFilePass, 60);
    std::memset(out + 60, 0, 4);
    std::memcpy(out + 64, kDataFileGuid1, 18);
    std::memcpy(out + 82, kDataFileSalt, 32);
}

// ---------------------------------------------------------------------------------------------
// CFileBuilder

CFileBuilder::CFileBuilder(const wchar_t* path) {
    if (path == nullptr) return;
    const size_t length = std::wcslen(path);
    if (length > kMaxPath) pathTooLong_ = true;
    else path_.assign(path, length);
}

CFileBuilder::~CFileBuilder() {
    FreeData();
    Close();
}

void CFileBuilder::FreeData() {
    std::free(data_);
    data_ = nullptr;
}

void CFileBuilder::Close() {
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
}

void CFileBuilder::SetVersion(const unsigned char version[4]) {
    std::memcpy(version_, version, 4);
}

int CFileBuilder::Open(int read, int report) {
    Close();
    const std::string path = WideToUtf8(path_);
    if (pathTooLong_) errno = ENAMETOOLONG;
    else if (path.empty()) errno = ENOENT;
    else if (!read) file_ = std::fopen(path.c_str(), "wbe");
    else file_ = OpenForReading(path);
    if (file_ != nullptr) {
        lastError_ = kDataFileOk;
        return 1;
    }
    const int error = errno;
    lastError_ = kDataFileNoFile;
    if (report) {
        const std::string text = FormatStringA("Open file %s error, error msg: %s", path.c_str(), std::strerror(error));
        AppMessageBox(text.c_str(), MB_OK | MB_ICONERROR, "Open file in CFileBuilder::Open");
    }
    return 0;
}

bool CFileBuilder::ReadWholeFile() {
    if (file_ == nullptr) {
        lastError_ = kDataFileNoFile;
        return false;
    }
    FreeData();
    fileSize_ = 0;
    payloadSize_ = 0;
    struct stat st;
    // Only regular files: a FIFO or a device would block or never end.
    if (::fstat(fileno(file_), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
        static_cast<uint64_t>(st.st_size) > MaxBytes()) {
        lastError_ = kDataFileNoFile;
        return false;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    char* buffer = static_cast<char*>(std::calloc(size + 1, 1));
    if (buffer == nullptr) {
        lastError_ = kDataFileNoMemory;
        return false;
    }
    // From the descriptor: the stream's buffer may still hold what an earlier read saw.
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fileno(file_), buffer + done, size - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    if (done != size) {
        std::free(buffer);
        lastError_ = kDataFileNoFile;
        return false;
    }
    data_ = buffer;
    fileSize_ = static_cast<int>(size);
    return true;
}

void CFileBuilder::DeriveKeyV3(unsigned char key[16]) {
    unsigned char input[114];
    DataFileKeyV3Input(input);
    Md5HexPrefix(input, sizeof input, key);
}

void CFileBuilder::DeriveIvV3(unsigned char iv[16]) {
    unsigned char input[16 + 82];
    std::memcpy(input, kDataFileSalt, 16);
    std::memcpy(input + 16, kDataFileGuid1, 82);
    Md5HexPrefix(input, sizeof input, iv);
}

void CFileBuilder::KeyForVersion(const unsigned char version[4], unsigned char key[16], unsigned char iv[16]) {
    if (version[0] == 1) {
        std::memcpy(key, kDataFilePass, 16);
        std::memcpy(iv, kDataFileDigits, 16);
    } else if (version[0] == 2) {
        char hex[33];
        Md5Hex82(kDataFileGuid1, 82, hex);
        std::memcpy(key, hex, 16);
        Md5Hex82(kDataFileGuid2, 82, hex);
        std::memcpy(iv, hex, 16);
    } else {
        DeriveKeyV3(key);
        DeriveIvV3(iv);
    }
}

bool CFileBuilder::CheckRecord(const unsigned char* record, size_t size, bool base64Variant, int32_t& payloadLength) {
    if (size < kDataFileOverhead) {
        lastError_ = kDataFileNoFile;
        return false;
    }
    if (std::memcmp(record, kMagic, 4) != 0) {
        lastError_ = kDataFileBadMagic;
        return false;
    }
    std::memcpy(version_, record + kVersionOffset, 4);
    if (base64Variant ? !Base64VersionValid(version_) : !VersionTailValid(version_)) {
        lastError_ = kDataFileBadVersion;
        return false;
    }
    if (!TagMatches(record + kTagOffset)) {
        lastError_ = kDataFileBadTag;
        return false;
    }
    // In 64 bits: a length near INT32_MAX must not wrap past the check.
    const int64_t length = ReadInt32Le(record + kLengthOffset);
    if (length <= 0 || length + static_cast<int64_t>(kDataFileOverhead) > static_cast<int64_t>(size)) {
        lastError_ = kDataFileBadLength;
        return false;
    }
    if (std::memcmp(record + size - 4, kTrailer, 4) != 0) {
        lastError_ = kDataFileBadTrailer;
        return false;
    }
    payloadLength = static_cast<int32_t>(length);
    return true;
}

const char* CFileBuilder::Read() {
    if (!ReadWholeFile()) return nullptr;
    if (raw_) {
        payloadSize_ = fileSize_;
        lastError_ = kDataFileOk;
        return data_;
    }
    unsigned char expected[16];
    size_t size = 0;
    char* plain = DecodeRecord(expected, size);
    FreeData();
    if (plain == nullptr) return nullptr;
    unsigned char digest[16];
    Md5(plain, size, digest);
    if (std::memcmp(digest, expected, 16) != 0) {
        std::free(plain);
        lastError_ = kDataFileBadDigest;
        return nullptr;
    }
    data_ = plain;
    payloadSize_ = static_cast<int>(size);
    lastError_ = kDataFileOk;
    return data_;
}

char* CFileBuilder::DecodeRecord(unsigned char digest[16], size_t& size) {
    const auto* record = reinterpret_cast<const unsigned char*>(data_);
    int32_t length = 0;
    if (!CheckRecord(record, static_cast<size_t>(fileSize_), false, length)) return nullptr;
    auto* plain = static_cast<unsigned char*>(std::calloc(static_cast<size_t>(length) + 1, 1));
    if (plain == nullptr) {
        lastError_ = kDataFileNoMemory;
        return nullptr;
    }
    unsigned char key[16], iv[16];
    KeyForVersion(version_, key, iv);
    Cfb(false, key, iv, record + kDataFileHeaderSize, plain, static_cast<size_t>(length));
    std::memcpy(digest, record + kDigestOffset, 16);
    size = static_cast<size_t>(length);
    return reinterpret_cast<char*>(plain);
}

std::string CFileBuilder::BuildRecord(const unsigned char version[4], const unsigned char digest[16],
                                      const unsigned char* payload, size_t length) {
    std::string record;
    record.reserve(length + kDataFileOverhead);
    record.append(reinterpret_cast<const char*>(kMagic), 4);
    record.append(reinterpret_cast<const char*>(version), 4);
    record.append(kTag, kTagSize);
    record.append(reinterpret_cast<const char*>(digest), 16);
    const uint32_t l = static_cast<uint32_t>(length);
    const char le[4] = {static_cast<char>(l), static_cast<char>(l >> 8), static_cast<char>(l >> 16),
                        static_cast<char>(l >> 24)};
    record.append(le, 4);
    record.append(reinterpret_cast<const char*>(payload), length);
    record.append(reinterpret_cast<const char*>(kTrailer), 4);
    return record;
}

bool CFileBuilder::WriteBytes(const void* data, size_t size) {
    if ((size > 0 && std::fwrite(data, 1, size, file_) != size) || std::fflush(file_) != 0) {
        lastError_ = kDataFileNoFile;
        return false;
    }
    lastError_ = kDataFileOk;
    return true;
}

int CFileBuilder::Write(const void* data, int size) {
    if (file_ == nullptr || data == nullptr || size < 0) return lastError_ = kDataFileNoMemory;
    if (raw_) {
        WriteBytes(data, static_cast<size_t>(size));
        return lastError_;
    }
    std::string encoded;
    if (EncodeRecord(data, static_cast<size_t>(size), encoded)) WriteBytes(encoded.data(), encoded.size());
    return lastError_;
}

bool CFileBuilder::Refuse(int error) {
    lastError_ = error;
    return false;
}

bool CFileBuilder::EncodeRecord(const void* data, size_t size, std::string& out) {
    // Only what the reader takes back: a record it refuses helps nobody.
    if (!VersionTailValid(version_)) return Refuse(kDataFileBadVersion);
    if (size == 0) return Refuse(kDataFileBadLength);
    if (size + kDataFileOverhead > MaxBytes()) return Refuse(kDataFileNoFile);
    unsigned char digest[16];
    Md5(data, size, digest);
    unsigned char key[16], iv[16];
    KeyForVersion(version_, key, iv);
    std::string payload(size, '\0');
    Cfb(true, key, iv, static_cast<const unsigned char*>(data), reinterpret_cast<unsigned char*>(payload.data()),
        payload.size());
    out = BuildRecord(version_, digest, reinterpret_cast<const unsigned char*>(payload.data()), payload.size());
    return true;
}

// ---------------------------------------------------------------------------------------------
// CFileBuilderCompressBase64

char* CFileBuilderCompressBase64::DecodeRecord(unsigned char digest[16], size_t& size) {
    const std::string decoded = Base64Decode(std::string(data_, static_cast<size_t>(fileSize_)));
    if (decoded.empty()) {
        lastError_ = kDataFileBadBase64;
        return nullptr;
    }
    const auto* record = reinterpret_cast<const unsigned char*>(decoded.data());
    int32_t length = 0;
    if (!CheckRecord(record, decoded.size(), true, length)) return nullptr;
    std::string packed;
    try {
        packed.resize(static_cast<size_t>(length));
    } catch (const std::bad_alloc&) {
        lastError_ = kDataFileNoMemory;
        return nullptr;
    }
    unsigned char key[16], iv[16];
    KeyForVersion(version_, key, iv);
    Cfb(false, key, iv, record + kDataFileHeaderSize, reinterpret_cast<unsigned char*>(packed.data()), packed.size());
    char* plain = GunzipBuffer(packed.data(), packed.size(), &size);
    if (plain == nullptr) {
        lastError_ = kDataFileBadGzip;
        return nullptr;
    }
    std::memcpy(digest, record + kDigestOffset, 16);
    return plain;
}

bool CFileBuilderCompressBase64::EncodeRecord(const void* data, size_t size, std::string& out) {
    if (!Base64VersionValid(version_)) return Refuse(kDataFileBadVersion);
    if (size > MaxBytes()) return Refuse(kDataFileNoFile);
    unsigned char digest[16];
    Md5(data, size, digest);
    size_t packedSize = 0;
    char* packed = GzipBuffer(data, size, &packedSize);
    if (packed == nullptr) return Refuse(kDataFileNoMemory);
    unsigned char key[16], iv[16];
    KeyForVersion(version_, key, iv);
    auto* bytes = reinterpret_cast<unsigned char*>(packed);
    Cfb(true, key, iv, bytes, bytes, packedSize);
    const std::string record = BuildRecord(version_, digest, bytes, packedSize);
    std::free(packed);
    out = Base64Encode(record.data(), record.size());
    if (out.empty()) return Refuse(kDataFileBadBase64);
    if (out.size() > MaxBytes()) return Refuse(kDataFileNoFile);
    return true;
}

// ---------------------------------------------------------------------------------------------
// gzip

char* GunzipBuffer(const void* data, size_t length, size_t* size) {
    if (size != nullptr) *size = 0;
    if (data == nullptr || length == 0 || length > UINT_MAX) return nullptr;
    z_stream zs{};
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return nullptr;
    // One byte beyond the limit shows that the data unpacks to more than it.
    const size_t limit = MaxBytes() + 1;
    size_t capacity = std::min(limit, std::max<size_t>(length * 4, 4096));
    char* out = static_cast<char*>(std::malloc(capacity + 1));
    size_t produced = 0;
    bool ok = false;
    zs.next_in = static_cast<Bytef*>(const_cast<void*>(data));
    zs.avail_in = static_cast<uInt>(length);
    while (out != nullptr) {
        if (produced == capacity) {
            if (capacity == limit) break;
            capacity = std::min(limit, capacity * 2);
            char* grown = static_cast<char*>(std::realloc(out, capacity + 1));
            if (grown == nullptr) break;
            out = grown;
        }
        zs.next_out = reinterpret_cast<Bytef*>(out + produced);
        zs.avail_out = static_cast<uInt>(capacity - produced);
        const int rc = inflate(&zs, Z_NO_FLUSH);
        produced = capacity - zs.avail_out;
        if (rc == Z_STREAM_END) {
            if (zs.avail_in == 0) {
                ok = true;
                break;
            }
            // Another member follows, as gzip itself writes for concatenated files.
            if (inflateReset(&zs) != Z_OK) break;
            continue;
        }
        if (rc == Z_OK) continue;
        // No progress: more output space helps, missing input does not.
        if (rc == Z_BUF_ERROR && zs.avail_out == 0) continue;
        break;
    }
    inflateEnd(&zs);
    if (!ok || produced >= limit) {
        std::free(out);
        return nullptr;
    }
    out[produced] = '\0';
    if (size != nullptr) *size = produced;
    return out;
}

char* GzipBuffer(const void* data, size_t length, size_t* size) {
    if (size != nullptr) *size = 0;
    if ((data == nullptr && length > 0) || length > UINT_MAX) return nullptr;
    z_stream zs{};
    if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return nullptr;
    const uLong bound = deflateBound(&zs, static_cast<uLong>(length));
    char* out = static_cast<char*>(std::malloc(bound));
    if (out == nullptr) {
        deflateEnd(&zs);
        return nullptr;
    }
    static const Bytef kNothing = 0;
    zs.next_in = length > 0 ? static_cast<Bytef*>(const_cast<void*>(data)) : const_cast<Bytef*>(&kNothing);
    zs.avail_in = static_cast<uInt>(length);
    zs.next_out = reinterpret_cast<Bytef*>(out);
    zs.avail_out = static_cast<uInt>(bound);
    const int rc = deflate(&zs, Z_FINISH);
    const size_t produced = zs.total_out;
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) {
        std::free(out);
        return nullptr;
    }
    if (size != nullptr) *size = produced;
    return out;
}
