// DNS messages (RFC 1035): a byte buffer with a read position, the header, the question, and the
// resource records read from a reply.
//
// Every read from a received message is bounded by the bytes that actually arrived: a short or
// damaged reply yields fewer records (or a failed query), never a read past the data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

inline constexpr uint16_t kDnsDefaultPort = 53;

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

// A record whose data is one text: the address of an A record, the domain name of the name
// records.  label names the type in the text form.
class CDnsRRText : public CDnsRR {
public:
    std::string ToText() const override;
    // Only from a record of the same type.
    void CopyData(const CDnsRR& other) override;
    bool GetDataText(std::string& out) const override;
    std::string text;

protected:
    explicit CDnsRRText(const char* label) : label_(label) {}

private:
    const char* label_;
};

class CDnsRRA : public CDnsRRText {
public:
    CDnsRRA() : CDnsRRText("A") {}
    // The text: "a.b.c.d".
    bool Parse(CDnsBuffer& buffer) override;
};

class CDnsRRName : public CDnsRRText {
public:
    bool Parse(CDnsBuffer& buffer) override;

protected:
    using CDnsRRText::CDnsRRText;
};

class CDnsRRNS : public CDnsRRName {
public:
    CDnsRRNS() : CDnsRRName("NS") {}
};

class CDnsRRCNAME : public CDnsRRName {
public:
    CDnsRRCNAME() : CDnsRRName("CNAME") {}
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

// An empty record of the class that reads type's data (the generic one for any other type).
std::unique_ptr<CDnsRR> MakeDnsRecord(uint16_t type);
