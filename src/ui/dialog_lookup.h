// A dialog's name lookup on a thread of its own: the window thread goes on serving every window
// and the tray while a name server takes its time.  The answer comes back on the window thread;
// a lookup that is called off (the dialog closes) ends at once, its thread is joined and its
// answer never comes: nothing of the lookup outlives its dialog.
#pragma once

#include <QObject>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

class DialogLookup : public QObject {
    Q_OBJECT

public:
    // Runs on the lookup's thread and gives the answer ("" for none); it must end soon once
    // `cancel` is set.
    using Lookup = std::function<std::string(const std::atomic<bool>& cancel)>;
    // Runs on the thread that made this object, with the lookup's answer.
    using Answer = std::function<void(const std::string& answer)>;

    DialogLookup() = default;
    // A pending lookup is called off.
    ~DialogLookup() override;
    DialogLookup(const DialogLookup&) = delete;
    DialogLookup& operator=(const DialogLookup&) = delete;

    // Starts the lookup unless one is pending.  False when none was started: one is pending, or
    // no thread could be had.
    bool Start(Lookup lookup, Answer answer);
    // From Start until the answer has run or the lookup has been called off.
    bool Pending() const { return pending_ != nullptr; }
    // The pending lookup ends at once and its thread is joined; its answer never comes.
    void CallOff();

    // Lookup threads that have not returned yet, in the whole program.
    static int Running();

private:
    struct State;
    static void Run(std::shared_ptr<State> state);

    std::shared_ptr<State> pending_;
    std::thread thread_;
};
