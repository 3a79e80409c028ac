#include "proxy/dns_client.h"

#include <strings.h>

#include <ctime>

#include "foundation/text.h"
#include "platform/clock.h"

namespace {

// Where a resolver is not given: the root name servers A to I.
const char* const kRootServers[] = {
    "a.root-servers.net", "b.root-servers.net", "c.root-servers.net", "d.root-servers.net", "e.root-servers.net",
    "f.root-servers.net", "g.root-servers.net", "h.root-servers.net", "i.root-servers.net",
};
constexpr int kRootServerDepth = 10;

std::wstring CutWide(const std::wstring& text, size_t maxChars) {
    return text.size() <= maxChars ? text : text.substr(0, maxChars);
}

std::wstring WideOf(const char* text) {
    return text != nullptr ? Utf8ToWideString(text) : std::wstring();
}

}  // namespace

// ---- CDnsClient ----

CDnsClient::CDnsClient() {
    // The clock's milliseconds as the id source.
    header_.id = static_cast<uint16_t>(static_cast<uint64_t>(platform::MonotonicMs()) >> 16);
    // Recursion desired: the resolvers asked are recursive ones and would otherwise only refer.
    header_.flags = kDnsFlagRecursionDesired;
    header_.questionCount = 1;
}

CDnsClient::~CDnsClient() {
    ClearRecords();
}

void CDnsClient::ClearRecords() {
    questions_.Clear();
    answers_.Clear();
    authority_.Clear();
    additional_.Clear();
}

bool CDnsClient::BuildQuery(const char* name, const char* typeWord) {
    const int type = DnsTypeFromName(typeWord);
    if (name == nullptr || type < 0) return false;
    DnsQuestion question;
    question.SetName(name);
    question.type = type;
    message_.Clear();
    WriteDnsHeader(message_, header_);
    if (!question.Write(message_)) {
        message_.Clear();
        return false;
    }
    return true;
}

int CDnsClient::ParseRecords(CDnsRRPtrList& list, int count) {
    int added = 0;
    for (int i = 0; i < count; ++i) {
        CDnsRR base;
        if (!base.CDnsRR::Parse(message_)) break;
        std::unique_ptr<CDnsRR> record = MakeDnsRecord(base.type);
        record->CopyHeader(base);
        if (!record->Parse(message_)) break;
        list.Add(std::move(record));
        ++added;
    }
    return added;
}

int CDnsClient::ParseReply() {
    ClearRecords();
    message_.Seek(0);
    reply_ = header_;
    if (!ReadDnsHeader(message_, reply_)) return 0;
    for (int i = 0; i < reply_.questionCount; ++i) {
        DnsQuestion question;
        if (!question.Read(message_)) return 0;
        lastQuestionType_ = question.type;
    }
    ParseRecords(answers_, reply_.answerCount);
    return 1;
}

int CDnsClient::Query(const char* server, const char* name, const char* typeWord) {
    if (server == nullptr || !BuildQuery(name, typeWord)) return 0;
    CSocketClient socket;
    const std::wstring host = WideOf(server);
    if (!socket.Connect(host.c_str(), dnsPort_)) return 0;
    if (!socket.SendMessage(message_.Data(), static_cast<int>(message_.Length()))) return 0;
    if (!socket.ReceiveMessage(message_)) return 0;
    socket.Close();
    return ParseReply();
}

int CDnsClient::Resolve(const char* server, const char* name, const char* typeWord, std::string& result, int depth) {
    if (depth < 1) {
        result += name != nullptr ? name : "";
        result += " Domain Does not exist Probably\n";
        return 0;
    }
    if (server == nullptr || *server == '\0') {
        for (const char* root : kRootServers) {
            if (Resolve(root, name, typeWord, result, kRootServerDepth)) return 1;
        }
        return 0;
    }
    --depth;
    if (!Query(server, name, typeWord)) return 0;
    if (!answers_.Empty() || (reply_.flags & kDnsFlagAuthoritative) != 0) return 1;

    // A referral: ask the name servers it names, by their glue address when there is one.
    std::vector<std::string> servers;
    for (size_t i = 0; i < authority_.Count(); ++i) {
        const CDnsRR* record = authority_.At(i);
        std::string host;
        if (record->type != 2 || !record->GetDataText(host) || host.empty()) continue;
        std::string glue;
        servers.push_back(GlueAddress(host, glue) ? glue : host);
    }
    for (const std::string& next : servers) {
        if (depth < 1) break;
        if (Resolve(next.c_str(), name, typeWord, result, depth)) return 1;
    }
    return 0;
}

bool CDnsClient::GlueAddress(const std::string& host, std::string& address) {
    for (size_t i = 0; i < additional_.Count(); ++i) {
        const CDnsRR* record = additional_.At(i);
        if (record->type == 1 && strcasecmp(record->name.c_str(), host.c_str()) == 0) {
            return record->GetDataText(address);
        }
    }
    return false;
}

std::string CDnsClient::LookupAnswers(std::string& result, const char* server, const char* name, const char* typeWord,
                                      int depth, const std::function<void(const CDnsRR&)>& take) {
    if (Resolve(server, name, typeWord, result, depth)) {
        for (size_t i = 0; i < answers_.Count(); ++i) {
            const CDnsRR* record = answers_.At(i);
            take(*record);
            result += record->ToText();
        }
    }
    return result;
}

std::string CDnsClient::LookupMX(std::string& result, const char* server, const char* name,
                                 std::vector<std::string>& exchanges, int depth) {
    exchanges.clear();
    return LookupAnswers(result, server, name, "MX", depth, [&](const CDnsRR& record) {
        if (auto* mx = dynamic_cast<const CDnsRRMX*>(&record)) exchanges.push_back(mx->exchange);
    });
}

std::string CDnsClient::LookupA(std::string& result, const char* server, const char* name,
                                std::vector<std::string>& addresses, int depth) {
    addresses.clear();
    return LookupAnswers(result, server, name, "A", depth, [&](const CDnsRR& record) {
        // Records whose data is not text (MX and others) add no address.
        std::string text;
        if (record.GetDataText(text)) addresses.push_back(text);
    });
}

// ---- Through a relay ----

void CProxyDNSClient::SetServer(const char* relayHost, uint16_t relayPort) {
    relayHost_ = CutWide(WideOf(relayHost), kDnsMaxRelayHostChars);
    relayPort_ = relayPort;
}

int CProxyDNSClient::Query(const char* server, const char* name, const char* typeWord) {
    if (server == nullptr || !BuildQuery(name, typeWord)) return 0;
    const std::wstring dnsHost = WideOf(server);
    CProxySocketClient socket(relayHost_.c_str(), relayPort_, dnsHost.c_str(), dnsPort_);
    if (!socket.Open()) return 0;
    if (!socket.Send(message_.Data(), static_cast<int>(message_.Length()))) return 0;
    if (!socket.Receive(message_)) return 0;
    socket.Close();
    return ParseReply();
}

CSSRDnsClient::CSSRDnsClient(CCryptor* cipher, CObfs* protocol, CObfs* obfs)
    : cipher_(cipher), protocol_(protocol), obfs_(obfs) {
}

int CSSRDnsClient::Query(const char* server, const char* name, const char* typeWord) {
    if (server == nullptr || cipher_ == nullptr || !BuildQuery(name, typeWord)) return 0;
    const std::wstring dnsHost = WideOf(server);
    CSSRProxySocketClient socket(relayHost_.c_str(), relayPort_, dnsHost.c_str(), dnsPort_, cipher_, protocol_);
    if (!socket.Open()) return 0;
    if (!socket.Send(message_.Data(), static_cast<int>(message_.Length()))) return 0;
    if (!socket.Receive(decoded_)) return 0;
    socket.Close();
    if (!message_.Assign(decoded_.Data(), decoded_.Length())) return 0;
    DnsHeader reply = header_;
    if (!ReadDnsHeader(message_, reply)) return 0;
    if (reply.id != header_.id || (reply.flags & kDnsFlagResponse) == 0 || (reply.flags & kDnsFlagZBits) != 0) {
        return 0;
    }
    return ParseReply();
}
