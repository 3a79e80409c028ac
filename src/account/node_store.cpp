#include "account/node_store.h"

#include <cmath>
#include <limits>

#include "account/leading_number.h"
#include "account/share_link.h"
#include "foundation/text.h"
#include "proxy/cipher_registry.h"

namespace {

std::string TrimBlanks(const std::string& text) {
    return TrimA(text, " ");
}

// Names the proxy engine does not know would fail at connect time: take its defaults instead.
void NormaliseNames(NodeFields& f) {
    if (!IsSupportedCipher(f.method.c_str())) f.method = "none";
    if (!IsSupportedObfs(f.obfs.c_str())) f.obfs = "plain";
    if (!IsSupportedProtocol(f.protocol.c_str())) f.protocol = "origin";
}

// Everything of a record but the host, which each caller checks in its own way.
void CopyRecordFields(const NodeParams& record, NodeFields& f) {
    std::string host = std::move(f.host);
    static_cast<NodeParams&>(f) = record;
    f.host = std::move(host);
}

}  // namespace

CNodeMgr::CNodeMgr() = default;

// Members go in reverse order: the removed nodes, then the list, then the lock.
CNodeMgr::~CNodeMgr() = default;

std::vector<CNodeInfo*> CNodeMgr::GetNodes() {
    ScopedLock guard(&lock_);
    std::vector<CNodeInfo*> out;
    out.reserve(nodes_.size());
    for (const auto& node : nodes_) out.push_back(node.get());
    return out;
}

int CNodeMgr::GetNodeCount() {
    ScopedLock guard(&lock_);
    return static_cast<int>(nodes_.size());
}

int32_t CNodeMgr::NextId(int advance) {
    ScopedLock guard(&lock_);
    if (nextId_ == std::numeric_limits<int32_t>::max()) return -1;
    const int32_t id = nextId_;
    if (advance != 0) ++nextId_;
    return id;
}

CNodeInfo* CNodeMgr::AppendLocked(std::unique_ptr<CNodeInfo> node) {
    node->Edit(NormaliseNames);
    nodes_.push_back(std::move(node));
    return nodes_.back().get();
}

CNodeInfo* CNodeMgr::AddNode(std::unique_ptr<CNodeInfo> node) {
    if (!node) return nullptr;
    ScopedLock guard(&lock_);
    bool usable = false;
    node->Edit([&](NodeFields& f) {
        f.host = TrimBlanks(f.host);
        usable = !f.host.empty() && f.port != 0;
    });
    if (!usable) return nullptr;
    const int32_t id = NextId(1);
    if (id < 0) return nullptr;
    node->SetId(id);
    return AppendLocked(std::move(node));
}

CNodeInfo* CNodeMgr::AddNodeFromRecord(int32_t sourceKind, const NodeParams& record) {
    ScopedLock guard(&lock_);
    // Checked after trimming: a host of blanks names no server.
    const std::string host = TrimBlanks(record.host);
    if (host.empty() || record.port == 0) return nullptr;
    const int32_t id = NextId(1);
    if (id < 0) return nullptr;
    auto node = std::make_unique<CNodeInfo>(id);
    node->Edit([&](NodeFields& f) {
        f.host = host;
        CopyRecordFields(record, f);
        f.sourceKind = sourceKind;
    });
    return AppendLocked(std::move(node));
}

CNodeInfo* CNodeMgr::AddNodeFromLink(const std::string& link, LinkRefusal* refusal) {
    ScopedLock guard(&lock_);
    std::unique_ptr<CNodeInfo> node = ParseShareLink(link, refusal);
    if (!node) return nullptr;
    CNodeInfo* added = AddNode(std::move(node));
    // The link passed its checks, so only the ids can have run out.
    if (added == nullptr && refusal != nullptr) *refusal = kNodeRefusedNoId;
    return added;
}

CNodeInfo* CNodeMgr::UpdateNode(int32_t id, const NodeParams& record) {
    ScopedLock guard(&lock_);
    CNodeInfo* node = FindNodeLocked(id);
    if (node == nullptr || record.port == 0) return nullptr;
    const std::string host = TrimBlanks(record.host);
    node->Edit([&](NodeFields& f) {
        // An empty host keeps the old one; another host drops what was learnt about the old.
        if (!host.empty()) {
            if (!StringEquals(host, f.host, true)) {
                f.location.clear();
                f.region.clear();
                f.resolvedAddress.clear();
            }
            f.host = host;
        }
        CopyRecordFields(record, f);
    });
    ClearNodeStats(node);
    return node;
}

int CNodeMgr::RemoveNode(int32_t id) {
    ScopedLock guard(&lock_);
    for (auto it = nodes_.begin(); it != nodes_.end(); ++it) {
        if ((*it)->GetId() != id) continue;
        removed_.push_back(std::move(*it));
        nodes_.erase(it);
        return 1;
    }
    return 0;
}

CNodeInfo* CNodeMgr::FindNodeLocked(int32_t id) {
    for (const auto& node : nodes_)
        if (node->GetId() == id) return node.get();
    return nullptr;
}

CNodeInfo* CNodeMgr::FindNode(int32_t id) {
    ScopedLock guard(&lock_);
    return FindNodeLocked(id);
}

int CNodeMgr::HasNodeId(int32_t id) {
    return FindNode(id) != nullptr ? 1 : 0;
}

CNodeInfo* CNodeMgr::GetCurrentNode() {
    ScopedLock guard(&lock_);
    const int32_t id = currentId_.load();
    return id == -1 ? nullptr : FindNodeLocked(id);
}

void CNodeMgr::SelectNode(int32_t id) {
    ScopedLock guard(&lock_);
    if (id != -1 && FindNodeLocked(id) != nullptr) currentId_.store(id);
}

void CNodeMgr::SelectNodeOf(const CNodeInfo* node) {
    if (node != nullptr) SelectNode(node->GetId());
}

void CNodeMgr::SelectFirstNode() {
    ScopedLock guard(&lock_);
    if (!nodes_.empty()) currentId_.store(nodes_.front()->GetId());
}

void CNodeMgr::ValidateCurrentNode() {
    ScopedLock guard(&lock_);
    if (FindNodeLocked(currentId_.load()) == nullptr) currentId_.store(-1);
}

void CNodeMgr::ClearNodeStats(CNodeInfo* node) {
    if (node != nullptr) node->ClearStats();
}

void CNodeMgr::ClearAllNodeStats() {
    ScopedLock guard(&lock_);
    for (const auto& node : nodes_) ClearNodeStats(node.get());
}

int64_t CNodeMgr::GetTotalTraffic() {
    ScopedLock guard(&lock_);
    int64_t total = 0;
    for (const auto& node : nodes_) {
        total = SaturateToInt64(static_cast<double>(total) + node->uploadTotal.load());
        total = SaturateToInt64(static_cast<double>(total) + node->downloadTotal.load());
    }
    return total;
}

void CNodeMgr::ShowTotalTraffic(std::wstring& text) {
    int64_t total = GetTotalTraffic();
    if (total < 0) total = 0;
    text = FormatByteSize(SaturateToInt64(static_cast<double>(total) * kShownTrafficFactor));
}

bool CNodeMgr::StoreProbeResult(CNodeInfo* node, const std::string& probedHost, const NodeProbeResult& result) {
    if (node == nullptr) return false;
    // Under the store's lock, so an UpdateNode cannot change the host between the test and the write.
    ScopedLock guard(&lock_);
    bool sameHost = false;
    node->Edit([&](NodeFields& f) {
        sameHost = StringEquals(f.host, probedHost, true);
        if (!sameHost) return;
        if (!result.resolvedAddress.empty() && f.resolvedAddress.empty()) f.resolvedAddress = result.resolvedAddress;
        if (result.countryIndex >= 0) f.countryIndex = result.countryIndex;
    });
    if (sameHost && result.latency != 0) node->latency.store(result.latency);
    return sameHost;
}

void CNodeMgr::SetNextIdForTest(int32_t next) {
    ScopedLock guard(&lock_);
    nextId_ = next;
}
