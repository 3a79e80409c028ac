#include "foundation/data_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/sysutil.h"
#include "foundation/text.h"
#include "support/child.h"
#include "support/tempdir.h"

// Containers here are assembled byte by byte by the test, with the digest, the cipher, gzip and
// Base64 done by the openssl, gzip and base64 programs: our writer takes no part unless a test
// says so.
namespace {

using testsupport::RunProgram;
using testsupport::TempDir;

// Key and IV per version byte 0, as 16 characters.  Shipped containers were made with these:
// they must never change.
struct VersionKey {
    unsigned char byte0;
    const char* key;
    const char* iv;
};
constexpr VersionKey kVersionKeys[] = {
    {1, "Zorvane/data-fil", "7319048652073461"},
    {2, "e548f2906db0167b", "1ac7ad8c4584c74f"},
    {3, "389b9cd03f8027ab", "7b7cf4d1cfd9f9db"},
};

const VersionKey& KeyFor(unsigned char byte0) {
    if (byte0 == 1) return kVersionKeys[0];
    if (byte0 == 2) return kVersionKeys[1];
    return kVersionKeys[2];
}

std::string Hex(const std::string& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 15]);
    }
    return out;
}

std::string Le32(int64_t value) {
    const uint32_t v = static_cast<uint32_t>(value);
    return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}

std::string Version(unsigned char b0, unsigned char b1 = 1, unsigned char b2 = 1, unsigned char b3 = 1) {
    return {static_cast<char>(b0), static_cast<char>(b1), static_cast<char>(b2), static_cast<char>(b3)};
}

// The fields of a record; Bytes() lays them out.
struct Record {
    std::string magic = "MC##";
    std::string version = Version(1);
    std::string tag = "morvixdatafile#";
    std::string digest;
    std::optional<int64_t> length;  // the payload's size unless set
    std::string payload;
    std::string gap;  // bytes between the payload and the trailer
    std::string trailer = std::string("#MC\0", 4);

    std::string Bytes() const {
        return magic + version + tag + digest + Le32(length.value_or(static_cast<int64_t>(payload.size()))) + payload +
               gap + trailer;
    }
};

class DataFileTest : public ::testing::Test {
protected:
    // Runs a program and returns its standard output; the test fails unless it ends with 0.
    std::string Run(const std::vector<std::string>& argv) {
        std::string out;
        EXPECT_EQ(0, RunProgram(argv, {}, "", 60000, &out)) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "");
        return out;
    }

    std::string NewFile(const std::string& bytes) {
        const std::string path = dir_ / ("f" + std::to_string(++files_));
        testsupport::WriteTextFile(path, bytes);
        return path;
    }

    std::string Md5(const std::string& bytes) {
        return Run({"/usr/bin/openssl", "dgst", "-md5", "-binary", NewFile(bytes)});
    }
    std::string Encrypt(unsigned char byte0, const std::string& bytes) {
        const VersionKey& k = KeyFor(byte0);
        return Run({"/usr/bin/openssl", "enc", "-aes-128-cfb", "-nosalt", "-K", Hex(k.key), "-iv", Hex(k.iv), "-in",
                    NewFile(bytes)});
    }
    std::string Decrypt(unsigned char byte0, const std::string& bytes) {
        const VersionKey& k = KeyFor(byte0);
        return Run({"/usr/bin/openssl", "enc", "-d", "-aes-128-cfb", "-nosalt", "-K", Hex(k.key), "-iv", Hex(k.iv),
                    "-in", NewFile(bytes)});
    }
    std::string Gzip(const std::string& bytes) { return Run({"/usr/bin/gzip", "-n", "-c", NewFile(bytes)}); }
    std::string Gunzip(const std::string& bytes) { return Run({"/usr/bin/gzip", "-d", "-c", NewFile(bytes)}); }
    std::string Base64(const std::string& bytes) { return Run({"/usr/bin/base64", "-w0", NewFile(bytes)}); }
    std::string Unbase64(const std::string& text) { return Run({"/usr/bin/base64", "-d", NewFile(text)}); }

    // A plain container of the plaintext.
    Record PlainRecord(const std::string& plain, unsigned char byte0 = 1) {
        Record r;
        r.version = Version(byte0);
        r.digest = Md5(plain);
        r.payload = Encrypt(byte0, plain);
        return r;
    }
    // The record inside a Base64 container: the payload is the gzip stream, encrypted.
    Record PackedRecord(const std::string& plain, unsigned char byte0 = 1) {
        Record r;
        r.version = Version(byte0);
        r.digest = Md5(plain);
        r.payload = Encrypt(byte0, Gzip(plain));
        return r;
    }

    struct Result {
        int error;
        std::optional<std::string> data;
        int payloadSize;
        std::string version;
    };
    template <typename Builder>
    Result ReadWith(const std::string& path, bool raw = false) {
        Builder builder(Utf8ToWide(path).c_str());
        builder.SetRawMode(raw);
        builder.Open(1, 0);
        const char* data = builder.Read();
        Result result{builder.GetLastError(), std::nullopt, builder.GetPayloadSize(),
                      std::string(reinterpret_cast<const char*>(builder.GetVersion()), 4)};
        if (data != nullptr) {
            result.data = std::string(data, static_cast<size_t>(builder.GetPayloadSize()));
            EXPECT_EQ('\0', data[builder.GetPayloadSize()]) << "the result is NUL-terminated";
        }
        return result;
    }
    Result ReadPlain(const std::string& fileBytes) { return ReadWith<CFileBuilder>(NewFile(fileBytes)); }
    Result ReadBase64(const std::string& fileText) { return ReadWith<CFileBuilderCompressBase64>(NewFile(fileText)); }

    TempDir dir_;
    int files_ = 0;
};

long MaxRssKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Lowers the size limit for the life of the object, to keep test data small.
class CapForTest {
public:
    explicit CapForTest(size_t bytes) { SetDataFileMaxBytesForTest(bytes); }
    ~CapForTest() { SetDataFileMaxBytesForTest(0); }
};

// The three key rows, derived from the named constants by openssl rather than by our code.
TEST_F(DataFileTest, EachVersionKeepsItsKeyAndIv) {
    EXPECT_EQ(std::string(kVersionKeys[0].key), std::string(kDataFilePass, 16));
    EXPECT_EQ(std::string(kVersionKeys[0].iv), std::string(kDataFileDigits, 16));
    EXPECT_EQ(std::string(kVersionKeys[1].key), Hex(Md5(kDataFileGuid1)).substr(0, 16));
    EXPECT_EQ(std::string(kVersionKeys[1].iv), Hex(Md5(kDataFileGuid2)).substr(0, 16));

    const std::string salt(reinterpret_cast<const char*>(kDataFileSalt), 32);
    const std::string keyInput =
        std::string(kDataFilePass) + std::string(4, '\0') + std::string(kDataFileGuid1, 18) + salt;
    ASSERT_EQ(114u, keyInput.size());
    EXPECT_EQ(std::string(kVersionKeys[2].key), Hex(Md5(keyInput)).substr(0, 16));
    EXPECT_EQ(std::string(kVersionKeys[2].iv), Hex(Md5(salt.substr(0, 16) + kDataFileGuid1)).substr(0, 16));

    unsigned char key[16], iv[16];
    CFileBuilder::DeriveKeyV3(key);
    CFileBuilder::DeriveIvV3(iv);
    EXPECT_EQ(std::string(kVersionKeys[2].key), std::string(reinterpret_cast<char*>(key), 16));
    EXPECT_EQ(std::string(kVersionKeys[2].iv), std::string(reinterpret_cast<char*>(iv), 16));
}

TEST_F(DataFileTest, ContainersMadeByOtherToolsReadBackExactly) {
    std::string binary;
    for (int i = 0; i < 3000; ++i) binary.push_back(static_cast<char>(i * 7 % 256));  // NULs included
    const struct {
        const char* what;
        bool base64;
        unsigned char byte0;
        std::string plain;
    } cases[] = {
        {"plain, version 1", false, 1, "{\"agent\":\"zorvane\"}"},
        {"plain, version 2", false, 2, binary},
        {"plain, version 3", false, 3, "x"},
        {"plain, version byte 0 of 0xFF takes the third key", false, 0xFF, binary},
        {"plain, version byte 0 of 0 takes the third key", false, 0, "#Games,Spiele,0,0,2,0\n1.2.3.0/24\n"},
        {"Base64, version 1", true, 1, "#Games,Spiele,0,0,2,0\n1.2.3.0/24\n"},
        {"Base64, version 2", true, 2, binary},
        {"Base64, empty plaintext", true, 2, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Result r = c.base64 ? ReadBase64(Base64(PackedRecord(c.plain, c.byte0).Bytes()))
                                  : ReadPlain(PlainRecord(c.plain, c.byte0).Bytes());
        EXPECT_EQ(kDataFileOk, r.error);
        ASSERT_TRUE(r.data.has_value());
        EXPECT_EQ(c.plain, *r.data);
        EXPECT_EQ(static_cast<int>(c.plain.size()), r.payloadSize);
        EXPECT_EQ(Version(c.byte0), r.version) << "the record's version bytes are kept";
    }
}

TEST_F(DataFileTest, TagCaseAndBytesBeforeTheTrailerDoNotMatter) {
    const std::string plain = "some configuration";
    Record mixedCase = PlainRecord(plain);
    mixedCase.tag = "MorvixDATAFile#";
    Record gap = PlainRecord(plain, 2);
    gap.gap = "padding the reader skips";
    Record packedGap = PackedRecord(plain, 2);
    packedGap.gap = std::string(5, '\0');
    packedGap.tag = "MORVIXDATAFILE#";

    for (const Result& r :
         {ReadPlain(mixedCase.Bytes()), ReadPlain(gap.Bytes()), ReadBase64(Base64(packedGap.Bytes()))}) {
        EXPECT_EQ(kDataFileOk, r.error);
        EXPECT_EQ(plain, r.data.value_or("(none)"));
    }
}

TEST_F(DataFileTest, RawModeGivesTheFileUnchanged) {
    const std::string text = "#Games,Spiele,0,0,2,0\r\n1.2.3.0/24\r\n";
    const std::string path = NewFile(text);
    for (const Result& r : {ReadWith<CFileBuilder>(path, true), ReadWith<CFileBuilderCompressBase64>(path, true)}) {
        EXPECT_EQ(kDataFileOk, r.error);
        EXPECT_EQ(text, r.data.value_or("(none)"));
        EXPECT_EQ(static_cast<int>(text.size()), r.payloadSize);
    }
}

// Every error code, each from the smallest fault that gives it.
TEST_F(DataFileTest, EachFaultGivesItsErrorCodeAndNoData) {
    const std::string plain = "{\"name\":\"value\"}";
    // Each fault is made in a copy of one good record of each variant.
    const Record plainBase = PlainRecord(plain);
    const Record packedBase = PackedRecord(plain);
    auto plainWith = [&](const std::function<void(Record&)>& change) {
        Record r = plainBase;
        change(r);
        return ReadPlain(r.Bytes()).error;
    };
    auto packedWith = [&](const std::function<void(Record&)>& change) {
        Record r = packedBase;
        change(r);
        return ReadBase64(Base64(r.Bytes())).error;
    };
    auto packedPayload = [&](const std::string& gzipStream) {
        Record r = packedBase;
        r.payload = Encrypt(1, gzipStream);
        return ReadBase64(Base64(r.Bytes())).error;
    };
    auto writeWith = [&](bool base64, bool open, const void* data) {
        const std::wstring path = Utf8ToWide(dir_ / "written");
        std::unique_ptr<CFileBuilder> builder = base64 ? std::make_unique<CFileBuilderCompressBase64>(path.c_str())
                                                       : std::make_unique<CFileBuilder>(path.c_str());
        if (open) {
            EXPECT_EQ(1, builder->Open(0, 0));
        }
        return builder->Write(data, 4);
    };

    // A 1 GiB stream of zeros in 1024 gzip members of 1 MiB each: about 1 MiB of input.
    const std::string member = Gzip(std::string(1 << 20, '\0'));
    std::string bomb;
    for (int i = 0; i < 1024; ++i) bomb += member;
    const std::string gzipped = Gzip(plain);
    std::string badCrc = gzipped;
    badCrc[badCrc.size() - 8] ^= 1;

    const struct {
        const char* what;
        int expected;
        std::function<int()> run;
    } cases[] = {
        {"magic", 1, [&] { return plainWith([](Record& r) { r.magic = "MC#$"; }); }},
        {"magic in lower case", 1, [&] { return packedWith([](Record& r) { r.magic = "mc##"; }); }},
        {"version byte 1 not 1", 2, [&] { return plainWith([](Record& r) { r.version = Version(1, 2); }); }},
        {"version 02 01 01 02", 2, [&] { return plainWith([](Record& r) { r.version = Version(2, 1, 1, 2); }); }},
        {"Base64 variant, version byte 0 of 3", 2,
         [&] { return packedWith([](Record& r) { r.version = Version(3); }); }},
        {"Base64 variant, version 02 01 01 02", 2,
         [&] { return packedWith([](Record& r) { r.version = Version(2, 1, 1, 2); }); }},
        {"tag", 3, [&] { return plainWith([](Record& r) { r.tag = "morvixdatafile!"; }); }},
        {"tag one letter short", 3, [&] { return packedWith([](Record& r) { r.tag = "morvixdatafile"; }); }},
        {"trailer", 4, [&] { return plainWith([](Record& r) { r.trailer = std::string("#MC\1", 4); }); }},
        {"trailer without its NUL", 4, [&] { return packedWith([](Record& r) { r.trailer = "#MC#"; }); }},
        {"empty file", 5, [&] { return ReadPlain("").error; }},
        {"46-byte file", 5, [&] { return ReadPlain(plainBase.Bytes().substr(0, 46)).error; }},
        {"Base64 text of 46 bytes", 5, [&] { return ReadBase64(Base64(packedBase.Bytes().substr(0, 46))).error; }},
        {"missing file", 5, [&] { return ReadWith<CFileBuilder>(dir_ / "missing").error; }},
        {"a folder", 5, [&] { return ReadWith<CFileBuilder>(dir_.path()).error; }},
        {"a FIFO without a writer", 5,
         [&] {
             EXPECT_EQ(0, ::mkfifo((dir_ / "fifo").c_str(), 0600));
             return ReadWith<CFileBuilder>(dir_ / "fifo").error;
         }},
        {"file larger than 64 MiB", 5,
         [&] {
             const std::string path = NewFile(plainBase.Bytes());
             EXPECT_EQ(0, ::truncate(path.c_str(), static_cast<off_t>(kDataFileMaxBytes) + 1));
             return ReadWith<CFileBuilder>(path).error;
         }},
        {"read without an open file", 5,
         [&] {
             CFileBuilder builder(Utf8ToWide(NewFile(plainBase.Bytes())).c_str());
             EXPECT_EQ(nullptr, builder.Read());
             return builder.GetLastError();
         }},
        {"digest", 6, [&] { return plainWith([](Record& r) { r.digest[0] ^= 1; }); }},
        {"payload under another version's key", 6,
         [&] { return plainWith([](Record& r) { r.version = Version(2); }); }},
        {"Base64 variant, digest", 6, [&] { return packedWith([](Record& r) { r.digest[15] ^= 0x80; }); }},
        {"write of a null buffer", 7, [&] { return writeWith(false, true, nullptr); }},
        {"write without an open file", 7, [&] { return writeWith(false, false, "data"); }},
        {"Base64 variant, write without an open file", 7, [&] { return writeWith(true, false, "data"); }},
        {"length 0", 8, [&] { return plainWith([](Record& r) { r.length = 0; }); }},
        {"negative length", 8, [&] { return plainWith([](Record& r) { r.length = -1; }); }},
        {"length one past the data", 8,
         [&] { return plainWith([](Record& r) { r.length = static_cast<int64_t>(r.payload.size()) + 1; }); }},
        {"length INT32_MAX", 8, [&] { return plainWith([](Record& r) { r.length = INT32_MAX; }); }},
        {"Base64 variant, length past the data", 8, [&] { return packedWith([](Record& r) { r.length = 100000; }); }},
        {"payload not gzip", 9, [&] { return packedPayload(plain); }},
        {"gzip stream cut short", 9, [&] { return packedPayload(gzipped.substr(0, gzipped.size() - 4)); }},
        {"gzip CRC wrong", 9, [&] { return packedPayload(badCrc); }},
        {"gzip stream followed by other bytes", 9, [&] { return packedPayload(gzipped + "trailing"); }},
        {"gzip bomb of 1 GiB", 9,
         [&] {
             // Under a 4 MiB cap, so that the test unpacks little; unbounded unpacking would
             // take the whole GiB.
             CapForTest cap(4 << 20);
             const long before = MaxRssKiB();
             const int error = packedPayload(bomb);
             EXPECT_LT(MaxRssKiB() - before, 64 * 1024) << "memory grew with the bomb";
             return error;
         }},
        {"text that is not Base64", 10, [&] { return ReadBase64("!!!!").error; }},
        {"padding only", 10, [&] { return ReadBase64("====\n").error; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.expected, c.run());
    }
}

TEST_F(DataFileTest, FailedReadLeavesNoData) {
    Record r = PlainRecord("first");
    const std::string path = NewFile(r.Bytes());
    CFileBuilder builder(Utf8ToWide(path).c_str());
    ASSERT_EQ(1, builder.Open(1, 0));
    ASSERT_NE(nullptr, builder.Read());
    r.digest[3] ^= 4;
    testsupport::WriteTextFile(path, r.Bytes());
    EXPECT_EQ(nullptr, builder.Read());
    EXPECT_EQ(kDataFileBadDigest, builder.GetLastError());
    EXPECT_EQ(nullptr, builder.GetData());
}

// At 1 MiB instead of 64 so that the data stays small.
TEST_F(DataFileTest, UnpackedSizeIsCappedExactly) {
    constexpr size_t kCap = 1 << 20;
    CapForTest lowered(kCap);
    // Four members of a quarter each, then one more byte in a member of its own: the cap holds
    // for the whole stream, not for each member.
    const std::string member = Gzip(std::string(kCap / 4, 'z'));
    const std::string atCap = member + member + member + member;
    const std::string overCap = atCap + Gzip("z");
    size_t size = 1;
    char* unpacked = GunzipBuffer(atCap.data(), atCap.size(), &size);
    ASSERT_NE(nullptr, unpacked);
    EXPECT_EQ(kCap, size);
    EXPECT_EQ('z', unpacked[size - 1]);
    EXPECT_EQ('\0', unpacked[size]);
    std::free(unpacked);
    EXPECT_EQ(nullptr, GunzipBuffer(overCap.data(), overCap.size(), &size));
    EXPECT_EQ(0u, size);

    // The same limit holds for the file and for what the writer makes.
    const std::string text(kCap - kDataFileOverhead, 'r');
    const std::string path = dir_ / "at-cap";
    {
        CFileBuilder writer(Utf8ToWide(path).c_str());
        ASSERT_EQ(1, writer.Open(0, 0));
        EXPECT_EQ(kDataFileOk, writer.Write(text.data(), static_cast<int>(text.size())));
        EXPECT_EQ(kDataFileNoFile, writer.Write(text.data(), static_cast<int>(text.size()) + 1));
    }
    ASSERT_EQ(0, ::truncate(path.c_str(), static_cast<off_t>(kCap)));
    const Result atLimit = ReadWith<CFileBuilder>(path);
    EXPECT_EQ(kDataFileOk, atLimit.error);
    EXPECT_EQ(text, atLimit.data.value_or("(none)"));
    ASSERT_EQ(0, ::truncate(path.c_str(), static_cast<off_t>(kCap) + 1));
    EXPECT_EQ(kDataFileNoFile, ReadWith<CFileBuilder>(path).error);
}

TEST_F(DataFileTest, GzipBufferMakesWhatGzipUnpacks) {
    const std::string text = "1.2.3.0/24\n" + std::string(5000, 'a') + "\n";
    size_t size = 0;
    char* packed = GzipBuffer(text.data(), text.size(), &size);
    ASSERT_NE(nullptr, packed);
    EXPECT_EQ(text, Gunzip(std::string(packed, size)));
    std::free(packed);
    // Members of two files one after the other, as `cat a.gz b.gz` makes.
    const std::string two = Gzip("first ") + Gzip("second");
    char* unpacked = GunzipBuffer(two.data(), two.size(), &size);
    ASSERT_NE(nullptr, unpacked);
    EXPECT_EQ("first second", std::string(unpacked, size));
    std::free(unpacked);
}

class RecordingMessageBox : public IMessageBoxHandler {
public:
    int Show(const std::string& title, const std::string& text, unsigned) override {
        titles.push_back(title);
        texts.push_back(text);
        return IDOK;
    }
    std::vector<std::string> titles, texts;
};

TEST_F(DataFileTest, OpenFailureIsShownOnlyWhenAskedTo) {
    RecordingMessageBox box;
    SetMessageBoxHandler(&box);
    const std::string missing = dir_ / "config/agent.dat";
    CFileBuilder builder(Utf8ToWide(missing).c_str());
    EXPECT_EQ(0, builder.Open(1, 0));
    EXPECT_EQ(kDataFileNoFile, builder.GetLastError());
    EXPECT_TRUE(box.texts.empty());
    EXPECT_EQ(0, builder.Open(1, 1));
    SetMessageBoxHandler(nullptr);
    ASSERT_EQ(1u, box.texts.size());
    EXPECT_EQ("Open file in CFileBuilder::Open", box.titles[0]);
    EXPECT_EQ("Open file " + missing + " error, error msg: No such file or directory", box.texts[0]);
}

// A path one character too long must not open the file its first 1023 characters name.
TEST_F(DataFileTest, PathThatWouldBeCutDoesNotOpen) {
    std::string folder = dir_.path();
    while (folder.size() < 1023 - 210) folder += "/" + std::string(200, 'd');
    ASSERT_TRUE(std::filesystem::create_directories(folder));
    const std::string longest = folder + "/" + std::string(1023 - folder.size() - 1, 'f');
    ASSERT_EQ(1023u, longest.size());
    testsupport::WriteTextFile(longest, "raw text");

    CFileBuilder fits(Utf8ToWide(longest).c_str());
    EXPECT_EQ(1, fits.Open(1, 0));
    CFileBuilder cut(Utf8ToWide(longest + "x").c_str());
    EXPECT_EQ(0, cut.Open(1, 0));
    EXPECT_EQ(kDataFileNoFile, cut.GetLastError());
    CFileBuilder cutForWriting(Utf8ToWide(longest + "x").c_str());
    EXPECT_EQ(0, cutForWriting.Open(0, 0));
    EXPECT_EQ("raw text", testsupport::ReadTextFile(longest)) << "the shorter file was not truncated";
}

TEST_F(DataFileTest, WriterRefusesWhatTheReadersWouldRefuse) {
    const struct {
        const char* what;
        bool base64;
        std::string version;
        int size;
        int expected;
    } cases[] = {
        {"version 02 01 01 02", false, Version(2, 1, 1, 2), 4, kDataFileBadVersion},
        {"Base64 variant, version 02 01 01 02", true, Version(2, 1, 1, 2), 4, kDataFileBadVersion},
        {"Base64 variant, version byte 0 of 3", true, Version(3), 4, kDataFileBadVersion},
        {"empty plain container", false, Version(1), 0, kDataFileBadLength},
        {"negative size", false, Version(1), -1, kDataFileNoMemory},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir_ / "refused";
        std::unique_ptr<CFileBuilder> builder =
            c.base64 ? std::make_unique<CFileBuilderCompressBase64>(Utf8ToWide(path).c_str())
                     : std::make_unique<CFileBuilder>(Utf8ToWide(path).c_str());
        builder->SetVersion(reinterpret_cast<const unsigned char*>(c.version.data()));
        ASSERT_EQ(1, builder->Open(0, 0));
        EXPECT_EQ(c.expected, builder->Write("data", c.size));
        builder->Close();
        EXPECT_EQ(0u, std::filesystem::file_size(path)) << "nothing was written";
    }
}

TEST_F(DataFileTest, RawWriteStoresTheBytesUnchanged) {
    const std::string bytes("plain\0bytes", 11);
    const std::string path = dir_ / "raw";
    CFileBuilderCompressBase64 builder(Utf8ToWide(path).c_str());
    builder.SetRawMode(1);
    ASSERT_EQ(1, builder.Open(0, 0));
    EXPECT_EQ(kDataFileOk, builder.Write(bytes.data(), static_cast<int>(bytes.size())));
    builder.Close();
    EXPECT_EQ(bytes, testsupport::ReadTextFile(path));
}

// --- datafile-pack, run as the program it is ---

const std::string kPackTool = std::string(ZORVANE_BUILD_DIR) + "/datafile-pack";

// Exit status and everything the tool printed (standard output and error).
int Pack(const std::vector<std::string>& args, std::string* printed = nullptr) {
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", kPackTool};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    const int rc = RunProgram(argv, {}, "", 60000, &out);
    if (printed) *printed = out;
    return rc;
}

TEST_F(DataFileTest, PackToolRoundTripsEveryVersion) {
    std::string text = "#Games,Spiele,0,0,2,0\n";
    for (int i = 0; i < 300; ++i) text += std::to_string(i % 200 + 1) + ".2.3.0/24\n";
    const std::string in = NewFile(text);
    const struct {
        const char* version;
        bool base64;
    } cases[] = {{"1", false}, {"2", false}, {"3", false}, {"1", true}, {"2", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("version ") + c.version + (c.base64 ? ", Base64" : ""));
        const std::string out = dir_ / "packed";
        std::vector<std::string> args = {"--version", c.version, in, out};
        if (c.base64) args.insert(args.begin(), "--base64");
        std::string printed;
        ASSERT_EQ(0, Pack(args, &printed)) << printed;
        EXPECT_EQ("", printed);

        const Result r = c.base64 ? ReadWith<CFileBuilderCompressBase64>(out) : ReadWith<CFileBuilder>(out);
        EXPECT_EQ(kDataFileOk, r.error);
        EXPECT_EQ(text, r.data.value_or("(none)"));

        // And by the other tools, so our reader and writer cannot agree on a mistake.
        const unsigned char byte0 = static_cast<unsigned char>(c.version[0] - '0');
        const std::string record = c.base64 ? Unbase64(testsupport::ReadTextFile(out)) : testsupport::ReadTextFile(out);
        ASSERT_GE(record.size(), 47u);
        EXPECT_EQ(std::string("MC##") + Version(byte0) + "morvixdatafile#", record.substr(0, 23));
        EXPECT_EQ(Md5(text), record.substr(23, 16));
        const std::string payload = Decrypt(byte0, record.substr(43, record.size() - 47));
        EXPECT_EQ(text, c.base64 ? Gunzip(payload) : payload);
        EXPECT_EQ(std::string("#MC\0", 4), record.substr(record.size() - 4));
    }
}

// OUT in a folder other users can write, where one of them has planted a link at the name of the
// file the tool writes beside OUT (the tool is pid 1 of a pid namespace of its own, so a name made
// from its pid is known): what the link points to is left as it was, and OUT is a file of its own.
TEST_F(DataFileTest, PackToolNeverWritesThroughALinkPlantedBesideOut) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (pid namespaces)";
    const std::string in = NewFile("1.2.3.0/24\n");
    const std::string victim = NewFile("root's own file\n");
    const std::string shared = dir_ / "shared";
    ASSERT_EQ(0, ::mkdir(shared.c_str(), 0700));
    ASSERT_EQ(0, ::chmod(shared.c_str(), 0777));
    const std::string out = shared + "/packed";
    for (const std::string& planted : {out + ".tmp-1", out + ".tmp-2"}) {
        ASSERT_EQ(0, ::symlink(victim.c_str(), planted.c_str()));
        ASSERT_EQ(0, ::lchown(planted.c_str(), 65534, 65534));
    }

    std::string printed;
    const int rc = RunProgram({"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", "/usr/bin/unshare", "--pid", "--fork",
                               kPackTool, "--version", "2", in, out},
                              {}, "", 60000, &printed);
    if (printed.rfind("unshare:", 0) == 0) GTEST_SKIP() << printed;
    ASSERT_EQ(0, rc) << printed;
    EXPECT_EQ("root's own file\n", testsupport::ReadTextFile(victim));
    struct stat st {};
    ASSERT_EQ(0, ::lstat(out.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "OUT is a link";
    EXPECT_EQ(0u, st.st_uid);
    const Result r = ReadWith<CFileBuilder>(out);
    EXPECT_EQ("1.2.3.0/24\n", r.data.value_or("(none)"));
}

TEST_F(DataFileTest, PackToolExplainsWrongUse) {
    const std::string in = NewFile("data");
    const std::string empty = NewFile("");
    const std::string out = dir_ / "out";
    const std::string fifo = dir_ / "fifo", large = dir_ / "large";
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    // Sparse: 65 MiB without writing them.
    testsupport::WriteTextFile(large, "");
    std::filesystem::resize_file(large, 65u << 20);
    const struct {
        std::vector<std::string> args;
        int status;
        std::string says;
    } cases[] = {
        {{}, 2, "missing arguments"},
        {{in, out}, 2, "--version is required"},
        {{"--version", "4", in, out}, 2, "unknown version \"4\""},
        {{in, out, "--version"}, 2, "missing value for --version"},
        {{"--version", "1", in}, 2, "missing arguments"},
        {{"--version", "1", "--gzip", in, out}, 2, "unknown option --gzip"},
        {{"--base64", "--version", "3", in, out}, 2, "--base64 takes version 1 or 2"},
        {{"--version", "1", dir_ / "missing", out}, 1, "cannot read " + dir_ / "missing" + ": No such file"},
        // Each read as missing by the program: the tool says what it is instead.
        {{"--version", "1", dir_.path(), out}, 1, dir_.path() + " is a folder, not a file"},
        {{"--version", "1", fifo, out}, 1, fifo + " is not a regular file"},
        {{"--version", "1", large, out}, 1, large + " is larger than the 64 MiB a container holds"},
        {{"--version", "1", in, dir_ / "no/such/folder/out"}, 1, "cannot create"},
        {{"--version", "2", empty, out}, 1, "an empty file cannot be packed without --base64"},
    };
    for (const auto& c : cases) {
        std::string printed;
        EXPECT_EQ(c.status, Pack(c.args, &printed)) << printed;
        EXPECT_NE(std::string::npos, printed.find(c.says)) << printed;
        if (c.status == 2) {
            EXPECT_NE(std::string::npos, printed.find("usage: datafile-pack")) << printed;
        }
        EXPECT_FALSE(std::filesystem::exists(out)) << "no output after a failure";
    }
    std::string printed;
    EXPECT_EQ(0, Pack({"--help"}, &printed));
    EXPECT_EQ(0u, printed.find("usage: datafile-pack"));
}

}  // namespace
