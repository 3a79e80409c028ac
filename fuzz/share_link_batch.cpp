// A pasted batch of share links as the batch dialog takes it: split into links, each added to a
// node store.  Pieces are never empty and hold no separator, and no more nodes come in than
// pieces were found.
#include <cstdint>
#include <string>
#include <vector>

#include "account/link_batch.h"
#include "account/node_store.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string> pieces = SplitBatchLinks(text);
    size_t bytes = 0;
    for (const std::string& piece : pieces) {
        fuzz::Check(!piece.empty());
        fuzz::Check(piece.find_first_of("\n ,") == std::string::npos);
        bytes += piece.size();
    }
    fuzz::Check(bytes <= text.size());
    CNodeMgr store;
    int added = 0;
    for (const std::string& piece : pieces)
        if (store.AddNodeFromLink(piece) != nullptr) ++added;
    fuzz::Check(store.GetNodeCount() == added);
    fuzz::Check(added <= static_cast<int>(pieces.size()));
    return 0;
}
