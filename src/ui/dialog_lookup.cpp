#include "ui/dialog_lookup.h"

#include <QMetaObject>

#include <mutex>
#include <system_error>
#include <utility>

#include "platform/thread_start.h"

namespace {

std::atomic<int> g_running{0};

}  // namespace

// What the lookup's thread shares with its DialogLookup; it outlives one that went.
struct DialogLookup::State {
    Lookup lookup;
    Answer answer;
    std::atomic<bool> cancel{false};
    std::mutex mutex;
    // The object waiting for the answer; null once the lookup was called off.
    DialogLookup* owner = nullptr;
};

DialogLookup::~DialogLookup() {
    CallOff();
}

bool DialogLookup::Start(Lookup lookup, Answer answer) {
    if (pending_) return false;
    // An earlier lookup has answered: its thread is done or about to be.
    if (thread_.joinable()) thread_.join();
    auto state = std::make_shared<State>();
    state->lookup = std::move(lookup);
    state->answer = std::move(answer);
    state->owner = this;
    pending_ = state;
    try {
        ++g_running;
        thread_ = platform::StartThread(&DialogLookup::Run, std::move(state));
    } catch (const std::system_error&) {
        --g_running;
        pending_.reset();
        return false;
    }
    return true;
}

void DialogLookup::Run(std::shared_ptr<State> state) {
    struct Counted {
        ~Counted() { --g_running; }
    } counted;
    const std::string answer = state->lookup(state->cancel);
    // Under the lock the owner cannot finish calling the lookup off, so it is still alive while
    // the answer is posted; once it is gone Qt discards what was posted to it.
    std::lock_guard<std::mutex> lock(state->mutex);
    if (DialogLookup* owner = state->owner) {
        QMetaObject::invokeMethod(
            owner,
            [owner, state, answer] {
                if (owner->pending_ != state) return;
                owner->pending_.reset();
                state->answer(answer);
            },
            Qt::QueuedConnection);
    }
}

void DialogLookup::CallOff() {
    if (pending_) {
        pending_->cancel = true;
        std::lock_guard<std::mutex> lock(pending_->mutex);
        pending_->owner = nullptr;
    }
    pending_.reset();
    // Called off, the lookup returns at once: the thread is joined, never left to run on.
    if (thread_.joinable()) thread_.join();
}

int DialogLookup::Running() {
    return g_running.load();
}
