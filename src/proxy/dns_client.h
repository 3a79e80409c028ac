// A small DNS client that asks one question through a proxy node: through a SOCKS5 UDP relay, or
// as a Shadowsocks datagram through the node's protocol plug-in and cipher.  The node tests use it
// to see whether a node relays UDP.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "proxy/dns_message.h"
#include "proxy/dns_transport.h"

class CCryptor;
class CObfs;

class CDnsClient {
public:
    CDnsClient();
    virtual ~CDnsClient();
    CDnsClient(const CDnsClient&) = delete;
    CDnsClient& operator=(const CDnsClient&) = delete;

    // One question to server over TCP.  1 when a reply came and was read, else 0.
    virtual int Query(const char* server, const char* name, const char* typeWord);
    // count records from the message at its read position into list; stops at the first one that
    // does not fit.  Returns the records added.
    virtual int ParseRecords(CDnsRRPtrList& list, int count);
    // Asks server (the root servers when none is given) and follows name-server records of the
    // authority section while depth lasts.  1 on an answer.
    virtual int Resolve(const char* server, const char* name, const char* typeWord, std::string& result, int depth);
    // Exchanges of the MX answers.
    virtual std::string LookupMX(std::string& result, const char* server, const char* name,
                                 std::vector<std::string>& exchanges, int depth);
    // The data texts of the answers (addresses, and the canonical name of a CNAME) go to addresses
    // in order, their descriptions to result; the caller judges by the number of addresses.
    virtual std::string LookupA(std::string& result, const char* server, const char* name,
                                std::vector<std::string>& addresses, int depth);
    // The address of host among the A records of the additional section.
    virtual bool GlueAddress(const std::string& host, std::string& address);

    // Port of the DNS server asked (53 unless set).
    void SetDnsPort(uint16_t port) { dnsPort_ = port; }
    uint16_t DnsPort() const { return dnsPort_; }

    const DnsHeader& QueryHeader() const { return header_; }
    const DnsHeader& ReplyHeader() const { return reply_; }
    const CDnsRRPtrList& Answers() const { return answers_; }
    int LastQuestionType() const { return lastQuestionType_; }
    const CDnsBuffer& Message() const { return message_; }

    // The query for name and type word in the message buffer.  False for a type word not in the
    // table or a name that cannot be put on the wire.
    bool BuildQuery(const char* name, const char* typeWord);
    // Reads the reply now in the message buffer: header, questions, answers.  1, or 0 when the
    // header or a question is cut short.
    int ParseReply();

protected:
    void ClearRecords();
    // Resolve for the type word, then each answer in order: take(record), and its description
    // added to result.  Returns result.
    std::string LookupAnswers(std::string& result, const char* server, const char* name, const char* typeWord,
                              int depth, const std::function<void(const CDnsRR&)>& take);

    CDnsBuffer message_;
    int lastQuestionType_ = 0;
    DnsHeader header_;
    DnsHeader reply_;
    CDnsRRPtrList questions_;
    CDnsRRPtrList answers_;
    CDnsRRPtrList authority_;
    CDnsRRPtrList additional_;
    uint16_t dnsPort_ = kDnsDefaultPort;
};

// Through a SOCKS5 UDP relay (an association the caller holds open).
class CProxyDNSClient : public CDnsClient {
public:
    // relayHost: UTF-8, cut to 259 characters.
    void SetServer(const char* relayHost, uint16_t relayPort);
    // The reply's id and flags are not compared.
    int Query(const char* server, const char* name, const char* typeWord) override;

protected:
    std::wstring relayHost_;
    uint16_t relayPort_ = 0;
};

class CSSDnsClient : public CProxyDNSClient {};

// Through a Shadowsocks node: the relay is the node's address and port; the cipher and plug-ins
// are the test session's.
class CSSRDnsClient : public CSSDnsClient {
public:
    CSSRDnsClient(CCryptor* cipher, CObfs* protocol, CObfs* obfs);
    // Accepts only a reply with the query's id, the response bit set and the Z bits clear.
    int Query(const char* server, const char* name, const char* typeWord) override;

private:
    CCryptor* cipher_;
    CObfs* protocol_;
    CObfs* obfs_;
    CDnsBuffer decoded_;
};
