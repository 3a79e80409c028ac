// The encrypted data-file container: the provider configuration and the packed rule files.
//
// Record (integers little-endian):
//   0  "MC##"            4 bytes
//   4  version bytes     4 bytes (byte 0 selects the key; bytes 1 to 3 must be 1)
//   8  "morvixdatafile#" 15 bytes, compared without regard to case
//   23 MD5 of the plaintext, 16 bytes
//   39 payload length L, signed 32-bit, > 0
//   43 payload, L bytes: AES-128-CFB (full-block feedback) of the plaintext
//   43+L "#MC\0"         the trailer, taken from the last four bytes of the data
// The Base64 variant encrypts the gzip stream of the plaintext (L is its length, the digest is
// still that of the plaintext) and stores the whole record as one line of standard Base64.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// The key material.  Containers written with other values cannot be read, so these never change.
// The third version's key hashes the pass string, four NULs and the start of GUID string 1 as one
// run of bytes; DataFileKeyV3Input builds that run explicitly, whatever the layout in memory.
inline constexpr char kDataFilePass[] = "Zorvane/data-file:pass#Qm7vKx2LpR9tWc4ZsN8hJd3FgB6yTe5Ua1oXi";
inline constexpr char kDataFileDigits[] = "731904865207346198520417639082571463908257146390825714639082514";
inline constexpr char kDataFileGuid1[] =
    "<Guid(5C1E9A27-3B84-4F6D-A0E2-7D91C36B58F4)>{E83F2D60-91A7-4C5B-B3D8-0F6A27C4E195}";
inline constexpr char kDataFileGuid2[] =
    "<Guid(A94D07B3-6E21-4D88-9C5F-21B7E0F3A6D2)>{E83F2D60-91A7-4C5B-B3D8-0F6A27C4E195}";
inline constexpr unsigned char kDataFileSalt[32] = {
    0x4e, 0x9b, 0x27, 0xd1, 0x63, 0x0a, 0xf5, 0x88, 0x3c, 0xe2, 0x71, 0x16, 0xad, 0x5f, 0xc0, 0x94,
    0x2b, 0x87, 0xde, 0x43, 0x19, 0x6c, 0xb5, 0xf0, 0x7a, 0x31, 0xe8, 0x0d, 0x92, 0x5e, 0xa6, 0xcb,
};
static_assert(sizeof kDataFilePass - 1 == 60, "the pass string is 60 characters");
static_assert(sizeof kDataFileDigits - 1 == 63, "the digit string is 63 digits");
static_assert(sizeof kDataFileGuid1 - 1 == 82 && sizeof kDataFileGuid2 - 1 == 82, "GUID strings are 82 characters");

// Sizes of the record around the payload.
inline constexpr size_t kDataFileHeaderSize = 43;
inline constexpr size_t kDataFileOverhead = 47;
// Largest file read and largest plaintext produced (64 MiB): beyond, a read fails with error 5
// (file) or 9 (unpacked data) without taking more memory.
inline constexpr size_t kDataFileMaxBytes = size_t{64} << 20;
// Tests lower the limit to keep their data small; 0 restores it.  Returns the previous value.
size_t SetDataFileMaxBytesForTest(size_t bytes);

// Last-error codes.
enum DataFileError : int {
    kDataFileOk = 0,
    kDataFileBadMagic = 1,
    kDataFileBadVersion = 2,
    kDataFileBadTag = 3,
    kDataFileBadTrailer = 4,
    kDataFileNoFile = 5,  // no open file, empty, unreadable, too big, shorter than a record
    kDataFileBadDigest = 6,
    kDataFileNoMemory = 7,    // also a write of a null buffer or without an open file
    kDataFileBadLength = 8,   // length field 0, negative or past the data
    kDataFileBadGzip = 9,     // gzip data does not unpack (or unpacks past kDataFileMaxBytes)
    kDataFileBadBase64 = 10,  // Base64 text decodes to nothing (a write: empty Base64 text)
};

// The 114 bytes hashed for the third version's key: the 60 characters of the pass string, four
// NULs, the first 18 characters of GUID string 1, then the 32 salt bytes.
void DataFileKeyV3Input(unsigned char out[114]);

class CFileBuilder {
public:
    // A longer path is not cut (that would name another file): it fails to open with error 5.
    static constexpr size_t kMaxPath = 1023;

    explicit CFileBuilder(const wchar_t* path);
    virtual ~CFileBuilder();
    CFileBuilder(const CFileBuilder&) = delete;
    CFileBuilder& operator=(const CFileBuilder&) = delete;

    // The plaintext (owned by the object, NUL-terminated, valid until the next Read or the
    // destructor), or null with the last error set.
    virtual const char* Read();
    // Writes a record of data (in raw mode the bytes unchanged) to the open file.  Returns the
    // last error: 0, 2 (a version the matching reader refuses), 5 (the file would be too big to
    // read, or the write failed), 7 (null data, no open file, no memory), 8 (a plain container
    // cannot hold 0 bytes).
    virtual int Write(const void* data, int size);

    void SetRawMode(int flag) { raw_ = flag; }
    // Closes a file still open and opens the path "rb" (read flag set) or "wb".  Returns 1, or 0
    // with last error 5; with the report flag a failure is also shown in a message box.
    int Open(int read, int report);
    void Close();

    // The version bytes records are written with; a read replaces them with the record's.
    void SetVersion(const unsigned char version[4]);
    const unsigned char* GetVersion() const { return version_; }

    int GetLastError() const { return lastError_; }
    int GetFileSize() const { return fileSize_; }
    int GetPayloadSize() const { return payloadSize_; }
    const char* GetData() const { return data_; }
    const std::wstring& GetPath() const { return path_; }

    // Key and IV of the third version: the first 16 characters of the lower-case hex MD5 of
    // DataFileKeyV3Input, and of the first 16 salt bytes followed by GUID string 1.
    static void DeriveKeyV3(unsigned char key[16]);
    static void DeriveIvV3(unsigned char iv[16]);
    // Key and IV for the version bytes (byte 0: 1, 2 or anything else).
    static void KeyForVersion(const unsigned char version[4], unsigned char key[16], unsigned char iv[16]);

protected:
    // Reads the whole open file into data_ (NUL-terminated), setting fileSize_.  False with
    // last error 5 when no file is open, it is empty, unreadable or larger than kDataFileMaxBytes.
    bool ReadWholeFile();
    void FreeData();
    // Checks a record of `size` bytes (magic, version, tag, length, trailer) and copies its
    // version bytes.  Sets the last error and returns false when it is refused; else sets
    // payloadLength.  base64Variant limits version byte 0 to 1 or 2.
    bool CheckRecord(const unsigned char* record, size_t size, bool base64Variant, int32_t& payloadLength);
    // The record around an encrypted payload.
    static std::string BuildRecord(const unsigned char version[4], const unsigned char digest[16],
                                   const unsigned char* payload, size_t length);
    bool WriteBytes(const void* data, size_t size);
    // What Read takes from the file's bytes (data_, fileSize_) outside raw mode: the plaintext
    // (malloc'ed, NUL-terminated) with its size and the digest the record gives for it, or null
    // with the last error set.
    virtual char* DecodeRecord(unsigned char digest[16], size_t& size);
    // What Write puts in the file for size bytes of data outside raw mode.  False with the last
    // error set when the data or the version is refused.
    virtual bool EncodeRecord(const void* data, size_t size, std::string& out);
    // Sets the last error; false.
    bool Refuse(int error);

    char* data_ = nullptr;
    int lastError_ = kDataFileOk;
    int fileSize_ = 0;
    int payloadSize_ = 0;
    int raw_ = 0;
    FILE* file_ = nullptr;
    unsigned char version_[4] = {2, 1, 1, 1};
    std::wstring path_;
    bool pathTooLong_ = false;
};

// Adds nothing; the Base64 variant derives through it.
class CFileBuilderCompress : public CFileBuilder {
public:
    using CFileBuilder::CFileBuilder;
};

class CFileBuilderCompressBase64 : public CFileBuilderCompress {
public:
    using CFileBuilderCompress::CFileBuilderCompress;

protected:
    // Read gives in raw mode the file's bytes; otherwise it decodes the Base64 text and the
    // record, decrypts and unpacks the payload (version byte 0 must be 1 or 2).
    char* DecodeRecord(unsigned char digest[16], size_t& size) override;
    // Write gzips, encrypts and writes the record as Base64 text (in raw mode the bytes
    // unchanged).  It returns the last error as for the plain container, or 10 when the text came
    // out empty.
    bool EncodeRecord(const void* data, size_t size, std::string& out) override;
};

// Unpacks a gzip stream (one or more members, nothing else) into a malloc'ed, NUL-terminated
// buffer the caller frees with free(); sets *size.  Null when the data does not unpack or would
// unpack to more than kDataFileMaxBytes (memory stays bounded by that).
char* GunzipBuffer(const void* data, size_t length, size_t* size);
// The gzip stream (no name, time 0) of the data, malloc'ed; null without memory.
char* GzipBuffer(const void* data, size_t length, size_t* size);
