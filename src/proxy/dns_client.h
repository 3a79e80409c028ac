// A small DNS client (RFC 1035 messages) that asks one question through a proxy node: through a
// SOCKS5 UDP relay, or as a Shadowsocks datagram through the node's protocol plug-in and cipher.
// The node tests use it to see whether a node relays UDP.
//
// Every read from a received message is bounded by the bytes that actually arrived: a short or
// damaged reply yields fewer records (or a failed query), never a read past the data.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "proxy/socket_util.h"

class CCryptor;
class CObfs;

inline constexpr uint16_t kDnsDefaultPort = 53;
// Largest datagram read from a relay.
inline constexpr int kDnsReplyBufferSize = 1024;
// Send and receive limit of the client sockets (each reply, each whole TCP message).
inline constexpr int kDnsSocketTimeoutMs = 3000;
int DnsSocketTimeoutMs();
// Shortens (or restores) the limit for sockets made from now on; returns the previous value.
int SetDnsSocketTimeoutMsForTest(int ms);

inline constexpr uint16_t kDnsFlagResponse = 0x8000;
inline constexpr uint16_t kDnsFlagAuthoritative = 0x0400;
inline constexpr uint16_t kDnsFlagRecursionDesired = 0x0100;
inline constexpr uint16_t kDnsFlagZBits = 0x0070;

// Longest name on the wire (RFC 1035) and the most compression pointers followed for one name:
// anything beyond is a loop or a forged message.
inline constexpr size_t kDnsMaxNameWireLength = 255;
inline constexpr int kDnsMaxPointerHops = 127;
inline constexpr size_t kDnsMaxLabelLength = 63;

// A growable byte buffer with a read position.
class CNeuroBuffer {
public:
    static constexpr size_t kDefaultStep = 64;

    CNeuroBuffer() = default;
    virtual ~CNeuroBuffer();
    CNeuroBuffer(const CNeuroBuffer&) = delete;
    CNeuroBuffer& operator=(const CNeuroBuffer&) = delete;

    // Room for at least n bytes: step * (n / step + 1), the content kept.  False when memory ran out.
    bool Reserve(size_t n);
    bool Append(const void* data, size_t n);
    bool AppendU8(uint8_t v);
    // Network byte order.
    bool AppendU16(uint16_t v);
    bool AppendU32(uint32_t v);
    // Replaces the content and rewinds.
    bool Assign(const void* data, size_t n);
    // Empties it, rewinds and restores the growth step.
    void Clear();

    const uint8_t* Data() const { return data_; }
    size_t Length() const { return length_; }
    size_t Capacity() const { return capacity_; }
    size_t Step() const { return step_; }
    void SetStep(size_t step) { step_ = step == 0 ? kDefaultStep : step; }

    size_t ReadPosition() const { return readPos_; }
    // False (position unchanged) beyond the end.
    bool Seek(size_t position);
    size_t Remaining() const { return length_ - readPos_; }
    // Each read succeeds only when all its bytes are there; otherwise nothing is consumed.
    bool ReadU8(uint8_t& v);
    bool ReadU16(uint16_t& v);
    bool ReadU32(uint32_t& v);
    bool ReadBytes(void* out, size_t n);
    bool Skip(size_t n);

protected:
    uint8_t* data_ = nullptr;
    size_t capacity_ = 0;
    size_t length_ = 0;
    size_t step_ = kDefaultStep;
    size_t readPos_ = 0;
};

class CDnsBuffer : public CNeuroBuffer {
public:
    // A name at the read position, compression pointers followed.  The read position moves past
    // the name (past the first pointer when there is one).  False, with the name empty and the
    // position unchanged, when the name runs past the data, a pointer leads outside it, the
    // pointers go round in a loop or the name is longer than a name can be.
    virtual bool ReadName(std::string& name);
    // The same for a name of labels only; a pointer fails it.
    virtual bool ReadPlainName(std::string& name);

private:
    bool ReadNameImpl(std::string& name, bool allowPointers);
};

struct DnsHeader {
    uint16_t id = 0;
    uint16_t flags = 0;
    uint16_t questionCount = 0;
    uint16_t answerCount = 0;
    uint16_t authorityCount = 0;
    uint16_t additionalCount = 0;
};

void WriteDnsHeader(CNeuroBuffer& buffer, const DnsHeader& header);
// Reads the six fields in turn; a field the data is too short for keeps its value.  True only
// when all twelve bytes were there.
bool ReadDnsHeader(CNeuroBuffer& buffer, DnsHeader& header);

// The type number of a type word ("A", "MX", ... any case); -1 for any other word.
int DnsTypeFromName(const char* word);

struct DnsQuestion {
    // The name split at every "." (a name that ends in "." gets an empty last label).
    std::vector<std::string> labels;
    int type = 1;
    uint16_t questionClass = 1;

    void SetName(const std::string& name);
    std::string Name() const;
    // Labels (length byte and bytes), a zero byte, type and class.  False, with nothing
    // written, for a label longer than 63 bytes, a name longer than 255 bytes or a type outside
    // 0..65535: such a name cannot be put on the wire.
    bool Write(CNeuroBuffer& buffer) const;
    // A plain name, type and class.
    bool Read(CDnsBuffer& buffer);
};

// A resource record: the fields every record has; the subclasses read their data.
class CDnsRR {
public:
    virtual ~CDnsRR() = default;
    // The base reads the owner name, type, class, TTL and data length; a subclass reads its data
    // (which must lie wholly within the message) and leaves the read position after it.
    virtual bool Parse(CDnsBuffer& buffer);
    virtual std::string ToText() const;
    // From another record of the same type; nothing for a different type.
    virtual void CopyData(const CDnsRR& other);
    // The record's data as text (address or name); false for records whose data is not text.
    virtual bool GetDataText(std::string& text) const { return false; }

    void CopyHeader(const CDnsRR& other);

    std::string name;
    uint16_t type = 0;
    uint16_t recordClass = 0;
    uint32_t ttl = 0;
    uint16_t dataLength = 0;

protected:
    std::string HeaderText() const;
    // The data's extent, checked against the message; false when it does not fit.
    bool DataExtent(const CDnsBuffer& buffer, size_t& start, size_t& end) const;
};

class CDnsRRA : public CDnsRR {
public:
    bool Parse(CDnsBuffer& buffer) override;
    std::string ToText() const override;
    void CopyData(const CDnsRR& other) override;
    bool GetDataText(std::string& text) const override;
    std::string address;  // "a.b.c.d"
};

class CDnsRRNS : public CDnsRR {
public:
    bool Parse(CDnsBuffer& buffer) override;
    std::string ToText() const override;
    void CopyData(const CDnsRR& other) override;
    bool GetDataText(std::string& text) const override;
    std::string host;
};

class CDnsRRCNAME : public CDnsRR {
public:
    bool Parse(CDnsBuffer& buffer) override;
    std::string ToText() const override;
    void CopyData(const CDnsRR& other) override;
    bool GetDataText(std::string& text) const override;
    std::string canonicalName;
};

class CDnsRRMX : public CDnsRR {
public:
    bool Parse(CDnsBuffer& buffer) override;
    std::string ToText() const override;
    void CopyData(const CDnsRR& other) override;
    uint16_t preference = 0;
    std::string exchange;
};

class CDnsRRDefault : public CDnsRR {
public:
    bool Parse(CDnsBuffer& buffer) override;
    void CopyData(const CDnsRR& other) override;
    std::vector<uint8_t> data;
};

// Records owned by the list.
class CDnsRRPtrList {
public:
    void Add(std::unique_ptr<CDnsRR> record) { records_.push_back(std::move(record)); }
    void Clear() { records_.clear(); }
    size_t Count() const { return records_.size(); }
    bool Empty() const { return records_.empty(); }
    CDnsRR* At(size_t i) const { return records_[i].get(); }

private:
    std::vector<std::unique_ptr<CDnsRR>> records_;
};

// ---- Sockets ----

// Owns one socket; closed by the destructor.
class CSocketEx {
public:
    CSocketEx() = default;
    virtual ~CSocketEx();
    CSocketEx(const CSocketEx&) = delete;
    CSocketEx& operator=(const CSocketEx&) = delete;
    void Close() { CloseSocketClient(client_); }
    int Socket() const { return client_.sock; }
    int LastError() const { return client_.lastError; }

protected:
    SocketClient client_;
};

// TCP towards a DNS server, messages with the 2-byte length prefix.
class CSocketClient : public CSocketEx {
public:
    int Connect(const wchar_t* host, uint16_t port);
    // The message with its length prefix; 0 when it is not all sent within the socket limit.
    int SendMessage(const uint8_t* data, int length);
    // One whole message into buffer (rewound); 1 or 0.
    int ReceiveMessage(CNeuroBuffer& buffer);
};

// A UDP socket towards a SOCKS5 relay; messages go out with the RFC 1928 UDP request header
// naming the DNS server.
class CProxySocketClient : public CSocketEx {
public:
    CProxySocketClient(const wchar_t* relayHost, uint16_t relayPort, const wchar_t* dnsHost,
                       uint16_t dnsPort = kDnsDefaultPort);
    // Resolves the DNS server, then connects to the relay.  1 or 0.
    virtual int Open();
    virtual int ConnectRelay();
    // The header in front of the message; its length, or 0 when it does not fit.
    virtual int WriteUdpHeader(uint8_t* buffer, int size);
    // The datagram for one message.
    virtual bool Wrap(const uint8_t* data, int length, std::vector<uint8_t>& out);
    // One datagram; 1 when every byte went out.
    virtual int Send(const uint8_t* data, int length);
    // One datagram (3-second limit); the DNS message in it replaces the content of message.
    virtual int Receive(CNeuroBuffer& message);

    const sockaddr_in& DnsServerAddress() const { return dnsServer_; }

protected:
    std::wstring relayHost_;
    uint16_t relayPort_;
    std::wstring dnsHost_;
    uint16_t dnsPort_;
    sockaddr_in dnsServer_{};
};

class CSSProxySocketClient : public CProxySocketClient {
public:
    using CProxySocketClient::CProxySocketClient;
};

// Shadowsocks datagrams: address header and message through the protocol plug-in (when there
// is one) and the cipher with a fresh IV.  The cipher and plug-in are borrowed.
class CSSRProxySocketClient : public CSSProxySocketClient {
public:
    CSSRProxySocketClient(const wchar_t* relayHost, uint16_t relayPort, const wchar_t* dnsHost, uint16_t dnsPort,
                          CCryptor* cipher, CObfs* protocol);
    int WriteUdpHeader(uint8_t* buffer, int size) override;
    bool Wrap(const uint8_t* data, int length, std::vector<uint8_t>& out) override;
    int Send(const uint8_t* data, int length) override;
    int Receive(CNeuroBuffer& message) override;

private:
    CCryptor* cipher_;
    CObfs* protocol_;
};

// ---- Clients ----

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
