// The DNS client's reply parser on any message: header, questions, the records of all three
// sections and their texts, as a node test reads a reply; and names read at every offset
// (compression pointers, loops, names running past the end).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "proxy/dns_client.h"
#include "proxy/dns_message.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

class ReplyReader : public CDnsClient {
public:
    void Read(const uint8_t* data, size_t size) {
        Check(message_.Assign(data, size));
        if (!ParseReply()) return;
        ParseRecords(authority_, reply_.authorityCount);
        ParseRecords(additional_, reply_.additionalCount);
        Check(message_.ReadPosition() <= message_.Length());
        for (const CDnsRRPtrList* list : {&answers_, &authority_, &additional_}) {
            for (size_t i = 0; i < list->Count(); ++i) {
                const CDnsRR* record = list->At(i);
                Check(record->name.size() <= kDnsMaxNameWireLength);
                (void)record->ToText();
                std::string text;
                record->GetDataText(text);
                // A copy through the generic interface, as the lookups make them.
                std::unique_ptr<CDnsRR> copy = MakeDnsRecord(record->type);
                copy->CopyHeader(*record);
                copy->CopyData(*record);
                Check(copy->ToText() == record->ToText());
                std::string glue;
                GlueAddress(record->name, glue);
            }
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65535) return 0;
    ReplyReader reader;
    reader.Read(data, size);

    CDnsBuffer buffer;
    Check(buffer.Assign(data, size));
    for (size_t at = 0; at < size && at < 512; ++at) {
        Check(buffer.Seek(at));
        std::string name;
        if (buffer.ReadName(name)) {
            Check(name.size() <= kDnsMaxNameWireLength && buffer.ReadPosition() > at);
        } else {
            Check(name.empty() && buffer.ReadPosition() == at);
        }
    }
    return 0;
}
