// A notification area that records the calls it gets (offscreen has none).
#pragma once

#include <memory>
#include <vector>

#include "ui/tray_icon.h"

namespace uitest {

struct TrayCallRecord {
    TrayCall call;
    TrayRecord record;
};

struct TrayLog {
    std::vector<TrayCallRecord> calls;
    // The results of the next calls, true once they run out.
    std::vector<bool> results;
};

class TrayRecorder : public TrayBackend {
public:
    explicit TrayRecorder(std::shared_ptr<TrayLog> log) : log_(std::move(log)) {}
    bool Notify(TrayCall call, const TrayRecord& record) override {
        log_->calls.push_back({call, record});
        if (log_->results.empty()) return true;
        const bool ok = log_->results.front();
        log_->results.erase(log_->results.begin());
        return ok;
    }

private:
    std::shared_ptr<TrayLog> log_;
};

}  // namespace uitest
