// The data-file container's readers on any file, both classes, packed and raw; and records the
// writer makes of any plaintext under any version, read back whole and then with one byte
// damaged.  A read gives the data or null with an error code, never anything in between; what
// was written reads back unchanged.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "foundation/data_file.h"
#include "foundation/text.h"
#include "fuzz_support.h"
#include "program_folder.h"

namespace {

template <typename Builder>
void ReadBoth(const std::wstring& path, const std::string& bytes) {
    for (const int raw : {0, 1}) {
        Builder reader(path.c_str());
        reader.SetRawMode(raw);
        fuzz::Check(reader.Open(1, 0) == 1);
        const char* data = reader.Read();
        if (data == nullptr) {
            fuzz::Check(reader.GetLastError() >= kDataFileBadMagic && reader.GetLastError() <= kDataFileBadBase64);
            continue;
        }
        fuzz::Check(reader.GetLastError() == kDataFileOk && reader.GetPayloadSize() >= 0);
        fuzz::Check(data[reader.GetPayloadSize()] == '\0');
        if (raw) fuzz::Check(std::string(data, static_cast<size_t>(reader.GetPayloadSize())) == bytes);
    }
}

template <typename Builder>
std::string ReadBack(const std::wstring& path, int& error) {
    Builder reader(path.c_str());
    fuzz::Check(reader.Open(1, 0) == 1);
    const char* data = reader.Read();
    error = reader.GetLastError();
    return data == nullptr ? std::string("<null>") : std::string(data, static_cast<size_t>(reader.GetPayloadSize()));
}

template <typename Builder>
void WriteAndReadBack(const std::wstring& path, unsigned char version0, const std::string& plain, size_t damageAt,
                      unsigned char damage) {
    {
        Builder writer(path.c_str());
        const unsigned char version[4] = {version0, 1, 1, 1};
        writer.SetVersion(version);
        fuzz::Check(writer.Open(0, 0) == 1);
        if (writer.Write(plain.data(), static_cast<int>(plain.size())) != kDataFileOk) return;
    }
    int error = -1;
    fuzz::Check(ReadBack<Builder>(path, error) == plain && error == kDataFileOk);
    std::optional<std::string> bytes = platform::ReadFile(WideToUtf8(path));
    fuzz::Check(bytes.has_value() && !bytes->empty());
    (*bytes)[damageAt % bytes->size()] ^= static_cast<char>(damage | 1);
    fuzz::Folder().Write("config/data.dat", *bytes);
    const std::string damaged = ReadBack<Builder>(path, error);
    fuzz::Check((damaged == "<null>") == (error != kDataFileOk));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::wstring path = Utf8ToWide(fuzz::Folder() / "config/data.dat");
    FuzzedDataProvider in(data, size);
    if (in.ConsumeBool()) {
        const std::string bytes = in.ConsumeRemainingBytesAsString();
        fuzz::Folder().Write("config/data.dat", bytes);
        ReadBoth<CFileBuilder>(path, bytes);
        ReadBoth<CFileBuilderCompressBase64>(path, bytes);
        return 0;
    }
    const bool base64 = in.ConsumeBool();
    const auto version0 = in.ConsumeIntegral<unsigned char>();
    const auto damageAt = in.ConsumeIntegral<size_t>();
    const auto damage = in.ConsumeIntegral<unsigned char>();
    const std::string plain = in.ConsumeRemainingBytesAsString();
    if (base64) WriteAndReadBack<CFileBuilderCompressBase64>(path, version0, plain, damageAt, damage);
    else WriteAndReadBack<CFileBuilder>(path, version0, plain, damageAt, damage);
    return 0;
}
