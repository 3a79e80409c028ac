#include "proxy/dns_message.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstring>
#include <typeinfo>

#include "foundation/text.h"
#include "proxy/engine_state.h"

std::unique_ptr<CDnsRR> MakeDnsRecord(uint16_t type) {
    switch (type) {
    case 1: return std::make_unique<CDnsRRA>();
    case 2: return std::make_unique<CDnsRRNS>();
    case 5: return std::make_unique<CDnsRRCNAME>();
    case 15: return std::make_unique<CDnsRRMX>();
    default: return std::make_unique<CDnsRRDefault>();
    }
}

// ---- CNeuroBuffer ----

CNeuroBuffer::~CNeuroBuffer() {
    PrivateHeapFree(data_);
}

bool CNeuroBuffer::Reserve(size_t n) {
    if (n <= capacity_ && data_ != nullptr) return true;
    const size_t size = step_ * (n / step_ + 1);
    auto* grown = static_cast<uint8_t*>(PrivateHeapAlloc(size));
    if (grown == nullptr) return false;
    if (length_ > 0) std::memcpy(grown, data_, length_);
    PrivateHeapFree(data_);
    data_ = grown;
    capacity_ = size;
    return true;
}

bool CNeuroBuffer::Append(const void* data, size_t n) {
    if (n == 0) return true;
    if (data == nullptr || !Reserve(length_ + n)) return false;
    std::memcpy(data_ + length_, data, n);
    length_ += n;
    return true;
}

bool CNeuroBuffer::AppendU8(uint8_t v) {
    return Append(&v, 1);
}

bool CNeuroBuffer::AppendU16(uint16_t v) {
    const uint8_t bytes[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    return Append(bytes, 2);
}

bool CNeuroBuffer::AppendU32(uint32_t v) {
    const uint8_t bytes[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                              static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    return Append(bytes, 4);
}

bool CNeuroBuffer::Assign(const void* data, size_t n) {
    Clear();
    return Append(data, n);
}

void CNeuroBuffer::Clear() {
    length_ = 0;
    readPos_ = 0;
    step_ = kDefaultStep;
}

bool CNeuroBuffer::Seek(size_t position) {
    if (position > length_) return false;
    readPos_ = position;
    return true;
}

bool CNeuroBuffer::ReadU8(uint8_t& v) {
    return ReadBytes(&v, 1);
}

bool CNeuroBuffer::ReadU16(uint16_t& v) {
    uint8_t bytes[2];
    if (!ReadBytes(bytes, 2)) return false;
    v = static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
    return true;
}

bool CNeuroBuffer::ReadU32(uint32_t& v) {
    uint8_t bytes[4];
    if (!ReadBytes(bytes, 4)) return false;
    v = (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
        (static_cast<uint32_t>(bytes[2]) << 8) | bytes[3];
    return true;
}

bool CNeuroBuffer::ReadBytes(void* out, size_t n) {
    if (n > Remaining()) return false;
    if (n > 0) std::memcpy(out, data_ + readPos_, n);
    readPos_ += n;
    return true;
}

bool CNeuroBuffer::Skip(size_t n) {
    if (n > Remaining()) return false;
    readPos_ += n;
    return true;
}

// ---- CDnsBuffer ----

bool CDnsBuffer::ReadName(std::string& name) {
    return ReadNameImpl(name, true);
}

bool CDnsBuffer::ReadPlainName(std::string& name) {
    return ReadNameImpl(name, false);
}

bool CDnsBuffer::ReadNameImpl(std::string& name, bool allowPointers) {
    name.clear();
    std::string out;
    size_t pos = readPos_;
    size_t resume = 0;
    bool jumped = false;
    int hops = 0;
    size_t wireLength = 0;
    for (;;) {
        if (pos >= length_) return false;
        const uint8_t length = data_[pos];
        if (length == 0) {
            ++pos;
            break;
        }
        if (length >= 64) {
            if (!allowPointers || pos + 1 >= length_) return false;
            const size_t target = (static_cast<size_t>(length & 0x3F) << 8) | data_[pos + 1];
            // A pointer that leads back into itself (directly or round other pointers) would
            // never end.
            if (++hops > kDnsMaxPointerHops || target >= length_) return false;
            if (!jumped) {
                resume = pos + 2;
                jumped = true;
            }
            pos = target;
            continue;
        }
        if (pos + 1 + length > length_) return false;
        wireLength += 1u + length;
        if (wireLength + 1 > kDnsMaxNameWireLength) return false;
        out.append(reinterpret_cast<const char*>(data_ + pos + 1), length);
        out.push_back('.');
        pos += 1u + length;
    }
    if (!out.empty() && out.back() == '.') out.pop_back();
    readPos_ = jumped ? resume : pos;
    name = std::move(out);
    return true;
}

// ---- Header and question ----

void WriteDnsHeader(CNeuroBuffer& buffer, const DnsHeader& h) {
    buffer.AppendU16(h.id);
    buffer.AppendU16(h.flags);
    buffer.AppendU16(h.questionCount);
    buffer.AppendU16(h.answerCount);
    buffer.AppendU16(h.authorityCount);
    buffer.AppendU16(h.additionalCount);
}

bool ReadDnsHeader(CNeuroBuffer& buffer, DnsHeader& h) {
    return buffer.ReadU16(h.id) && buffer.ReadU16(h.flags) && buffer.ReadU16(h.questionCount) &&
           buffer.ReadU16(h.answerCount) && buffer.ReadU16(h.authorityCount) && buffer.ReadU16(h.additionalCount);
}

int DnsTypeFromName(const char* word) {
    static const char* const kWords[] = {"A",  "NS",   "MD",  "MF",  "CNAME", "SOA",   "MB", "MG",
                                         "MR", "NULL", "WKS", "PTR", "HINFO", "MINFO", "MX", "TXT"};
    if (word == nullptr) return -1;
    for (size_t i = 0; i < sizeof(kWords) / sizeof(kWords[0]); ++i) {
        if (strcasecmp(word, kWords[i]) == 0) return static_cast<int>(i) + 1;
    }
    return -1;
}

void DnsQuestion::SetName(const std::string& name) {
    labels.clear();
    size_t start = 0;
    for (;;) {
        const size_t dot = name.find('.', start);
        if (dot == std::string::npos) {
            labels.push_back(name.substr(start));
            break;
        }
        labels.push_back(name.substr(start, dot - start));
        start = dot + 1;
    }
}

std::string DnsQuestion::Name() const {
    std::string name;
    for (size_t i = 0; i < labels.size(); ++i) {
        if (i > 0) name.push_back('.');
        name += labels[i];
    }
    return name;
}

bool DnsQuestion::Write(CNeuroBuffer& buffer) const {
    if (type < 0 || type > 0xFFFF) return false;
    size_t wire = 1;
    for (const std::string& label : labels) {
        if (label.size() > kDnsMaxLabelLength) return false;
        wire += 1 + label.size();
    }
    if (wire > kDnsMaxNameWireLength) return false;
    for (const std::string& label : labels) {
        buffer.AppendU8(static_cast<uint8_t>(label.size()));
        buffer.Append(label.data(), label.size());
    }
    buffer.AppendU8(0);
    buffer.AppendU16(static_cast<uint16_t>(type));
    buffer.AppendU16(questionClass);
    return true;
}

bool DnsQuestion::Read(CDnsBuffer& buffer) {
    std::string name;
    uint16_t t = 0;
    uint16_t c = 0;
    const size_t start = buffer.ReadPosition();
    if (!buffer.ReadPlainName(name) || !buffer.ReadU16(t) || !buffer.ReadU16(c)) {
        buffer.Seek(start);
        return false;
    }
    SetName(name);
    type = t;
    questionClass = c;
    return true;
}

// ---- Records ----

bool CDnsRR::Parse(CDnsBuffer& buffer) {
    const size_t start = buffer.ReadPosition();
    std::string owner;
    uint16_t t = 0;
    uint16_t c = 0;
    uint32_t life = 0;
    uint16_t length = 0;
    if (!buffer.ReadName(owner) || !buffer.ReadU16(t) || !buffer.ReadU16(c) || !buffer.ReadU32(life) ||
        !buffer.ReadU16(length)) {
        buffer.Seek(start);
        return false;
    }
    name = std::move(owner);
    type = t;
    recordClass = c;
    ttl = life;
    dataLength = length;
    return true;
}

void CDnsRR::CopyHeader(const CDnsRR& other) {
    name = other.name;
    type = other.type;
    recordClass = other.recordClass;
    ttl = other.ttl;
    dataLength = other.dataLength;
}

void CDnsRR::CopyData(const CDnsRR&) {
}

std::string CDnsRR::HeaderText() const {
    return FormatStringA("Name=%s\nTTL=%u\nTYPE=%u\n", name.c_str(), ttl, static_cast<unsigned>(type));
}

std::string CDnsRR::ToText() const {
    return HeaderText();
}

bool CDnsRR::DataExtent(const CDnsBuffer& buffer, size_t& start, size_t& end) const {
    start = buffer.ReadPosition();
    end = start + dataLength;
    return end <= buffer.Length();
}

bool CDnsRRA::Parse(CDnsBuffer& buffer) {
    size_t start = 0;
    size_t end = 0;
    if (!DataExtent(buffer, start, end) || dataLength != 4) return false;
    const uint8_t* p = buffer.Data() + start;
    text = FormatStringA("%d.%d.%d.%d", p[0], p[1], p[2], p[3]);
    return buffer.Seek(end);
}

bool CDnsRRName::Parse(CDnsBuffer& buffer) {
    size_t start = 0;
    size_t end = 0;
    if (!DataExtent(buffer, start, end) || !buffer.ReadName(text)) return false;
    return buffer.Seek(end);
}

std::string CDnsRRText::ToText() const {
    return std::string(label_) + " Record:\n" + HeaderText() + label_ + "=" + text + "\n";
}

void CDnsRRText::CopyData(const CDnsRR& other) {
    if (typeid(other) == typeid(*this)) text = static_cast<const CDnsRRText&>(other).text;
}

bool CDnsRRText::GetDataText(std::string& out) const {
    out = text;
    return true;
}

bool CDnsRRMX::Parse(CDnsBuffer& buffer) {
    size_t start = 0;
    size_t end = 0;
    if (!DataExtent(buffer, start, end) || !buffer.ReadU16(preference) || !buffer.ReadName(exchange)) return false;
    return buffer.Seek(end);
}

std::string CDnsRRMX::ToText() const {
    return "MX Record\n" + HeaderText() + FormatStringA("Preference=%u\nExchange=%s\n", preference, exchange.c_str());
}

void CDnsRRMX::CopyData(const CDnsRR& other) {
    if (auto* same = dynamic_cast<const CDnsRRMX*>(&other)) {
        preference = same->preference;
        exchange = same->exchange;
    }
}

bool CDnsRRDefault::Parse(CDnsBuffer& buffer) {
    size_t start = 0;
    size_t end = 0;
    if (!DataExtent(buffer, start, end)) return false;
    data.assign(buffer.Data() + start, buffer.Data() + end);
    return buffer.Seek(end);
}

void CDnsRRDefault::CopyData(const CDnsRR& other) {
    if (auto* same = dynamic_cast<const CDnsRRDefault*>(&other)) data = same->data;
}
