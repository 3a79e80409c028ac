// The process-wide list of proxy nodes: ids, the current node, edits and the total traffic.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "account/share_link.h"
#include "foundation/lock.h"
#include "proxy/node_info.h"

// Why a node was not added though its link parsed.
inline constexpr LinkRefusal kNodeRefusedNoId = "The node list has no room for another node.";

// The traffic window shows one and a half times the bytes counted.  Deliberate: the figure is
// only ever shown, never stored or sent anywhere.
inline constexpr double kShownTrafficFactor = 1.5;

enum NodeSourceKind : int32_t {
    kNodeSourceLocal = 0,     // a node dialog or a share link
    kNodeSourceProvider = 2,  // the provider's node list
};

// What a latency probe found.  A field left at its "nothing" value is not written.
struct NodeProbeResult {
    uint32_t latency = 0;         // 0: no echo reply
    std::string resolvedAddress;  // empty: not resolved
    int32_t countryIndex = -1;    // -1: no lookup found the country
};

// Owns every node it was given.  A removed node leaves the list but lives until the store goes,
// so pointers held by the proxy engine, probe threads and windows stay valid.
//
// Locking: the store's lock guards the lists, the id counter and every change of a node's texts
// (UpdateNode, StoreProbeResult, the normalisation on adding); each node's own lock makes an edit
// one step for readers, which take a NodeSnapshot.  Counters are atomics and need neither.
class CNodeMgr : public CSingleton<CNodeMgr> {
public:
    CNodeMgr();
    ~CNodeMgr() override;
    CNodeMgr(const CNodeMgr&) = delete;
    CNodeMgr& operator=(const CNodeMgr&) = delete;

    // A copy of the list, in the order of addition, taken under the lock.
    std::vector<CNodeInfo*> GetNodes();
    int GetNodeCount();
    // The next id; advances the counter when advance is non-zero.  -1 once every id has been
    // given out: ids are never reused.
    int32_t NextId(int advance);

    // Takes the node over in every case.  Gives it the next id, trims blanks from its host and
    // replaces names the proxy engine does not know.  Null (the node deleted) for a null node, a
    // host that is empty after trimming, port 0, or no id left.
    CNodeInfo* AddNode(std::unique_ptr<CNodeInfo> node);
    // A new node from a dialog's record.  Null, using up no id, when the host is empty after
    // trimming or the port is 0.
    CNodeInfo* AddNodeFromRecord(int32_t sourceKind, const NodeParams& record);
    // The node of a share link, added as AddNode does; null when the link does not parse or no
    // id is left, with the reason in refusal when one is given.
    CNodeInfo* AddNodeFromLink(const std::string& link, LinkRefusal* refusal = nullptr);
    // Edits the node with that id; its latency and traffic start again from 0.  Names are taken
    // as given.  Null when no node has the id or the record's port is 0 (nothing changed).
    CNodeInfo* UpdateNode(int32_t id, const NodeParams& record);
    // 1 when the first node with that id left the list, else 0.  The current id is not touched.
    int RemoveNode(int32_t id);
    CNodeInfo* FindNode(int32_t id);
    int HasNodeId(int32_t id);

    int32_t GetCurrentNodeId() const { return currentId_.load(); }
    // Null when no node is current or the current id left the list.
    CNodeInfo* GetCurrentNode();
    // Only an id of a node in the list becomes current; anything else changes nothing.
    void SelectNode(int32_t id);
    void SelectNodeOf(const CNodeInfo* node);
    void SelectFirstNode();
    void ClearCurrentNode() { currentId_.store(-1); }
    // Forgets the current id when no node in the list has it.
    void ValidateCurrentNode();

    // Latency, the statistic words, both totals and the connection counts back to 0.
    static void ClearNodeStats(CNodeInfo* node);
    void ClearAllNodeStats();
    // Upload and download totals of every node in the list, as bytes.
    int64_t GetTotalTraffic();
    // The byte-size text of the total traffic times kShownTrafficFactor.
    void ShowTotalTraffic(std::wstring& text);

    // Writes what a probe of probedHost found, unless the node's host was changed to another one
    // since (a change of letter case alone does not count): the result would describe a host the
    // node no longer has.  The resolved address is written only while the node has none.  False
    // when the result was dropped.
    bool StoreProbeResult(CNodeInfo* node, const std::string& probedHost, const NodeProbeResult& result);

    // The id counter, so a test reaches the end of the ids without adding two billion nodes.
    void SetNextIdForTest(int32_t next);

private:
    CNodeInfo* FindNodeLocked(int32_t id);
    CNodeInfo* AppendLocked(std::unique_ptr<CNodeInfo> node);

    NamedLock lock_{L"Unspecific"};
    std::vector<std::unique_ptr<CNodeInfo>> nodes_;
    std::vector<std::unique_ptr<CNodeInfo>> removed_;
    int32_t nextId_ = 0;
    std::atomic<int32_t> currentId_{-1};
};
