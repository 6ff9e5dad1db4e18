#pragma once
// A unit that follows a script, for a session to talk to with no socket, in lock-step: the session's bytes
// are compared with what the script expects, and the unit's replies, its close, a full connection and its
// acknowledgements come exactly where the script puts them. Every notification is a posted event, as the
// real connection's are.

#include <QObject>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Transport.h"

namespace testsupport {

class ScriptedUnit : public Transport {
public:
    struct Step {
        enum class Kind {
            Accept,
            Refuse,
            Expect,
            Reply,
            Close,
            Stall,
            Full,
            HoldAcks,
            Acknowledge,
            Pause,
            Await
        };
        Kind kind;
        std::string bytes;
        std::uint64_t count = 0;
    };
    // The connection is made.
    static Step Accept() { return {Step::Kind::Accept, {}}; }
    // The attempt fails with these words.
    static Step Refuse(std::string why) { return {Step::Kind::Refuse, std::move(why)}; }
    // The session's next bytes are these; the script waits until they have come.
    static Step Expect(std::string bytes) { return {Step::Kind::Expect, std::move(bytes)}; }
    // The unit sends these bytes: one chunk, one read.
    static Step Reply(std::string bytes) { return {Step::Kind::Reply, std::move(bytes)}; }
    // The unit closes the connection (`why`: the connection's words for it, as a reset has them), or
    // resets it.
    static Step CloseByUnit(std::string why = {}, bool reset = false) {
        return {Step::Kind::Close, std::move(why), reset ? 1U : 0U};
    }
    // The unit does nothing more.
    static Step Stall() { return {Step::Kind::Stall, {}}; }
    // From now on the connection takes nothing.
    static Step Full() { return {Step::Kind::Full, {}}; }
    // From now on the unit's side acknowledges nothing it is sent...
    static Step HoldAcks() { return {Step::Kind::HoldAcks, {}}; }
    // ...but for this many more bytes.
    static Step Acknowledge(std::uint64_t count) { return {Step::Kind::Acknowledge, {}, count}; }
    // The script goes on after this long, as a slow unit's side takes its time.
    static Step Pause(std::chrono::milliseconds time) {
        return {Step::Kind::Pause, {}, static_cast<std::uint64_t>(time.count())};
    }
    // The script waits until the session has sent this many bytes in all.
    static Step Await(std::uint64_t count) { return {Step::Kind::Await, {}, count}; }

    explicit ScriptedUnit(std::vector<Step> script) : script_(std::move(script)) {}

    void Open(const std::string&) override {
        opened = true;
        Advance();
    }
    void Close() override { ended = "closed"; }
    void Abort() override { ended = "aborted"; }
    void AbortOnClose(bool on) override {
        abortOnClose = on;
        if (on) everAbortOnClose = true;
    }
    int Send(std::string_view first, std::string_view second) override {
        if (!connected_ || !ended.empty() || lost_) return 0;
        if (full_) return -1;
        received += first;
        received += second;
        sent_ += first.size() + second.size();
        if (acking_) acknowledged_ = sent_;
        Advance();
        return static_cast<int>(first.size() + second.size());
    }
    std::string Receive() override { return std::exchange(inbox_, {}); }
    std::uint64_t BytesSent() const override { return sent_; }
    std::uint64_t BytesAcknowledged() override { return acknowledged_; }
    bool EndedByReset() const override { return resetByUnit_; }

    bool opened = false;
    std::string received;    // every byte the session sent
    std::string unexpected;  // what came where the script expected something else
    std::string ended;       // "closed" or "aborted": how the session ended the connection

    // The connection's last close would reset it; and whether it ever was set so.
    bool abortOnClose = false;
    bool everAbortOnClose = false;

private:
    void Post(std::function<void()> call) {
        QMetaObject::invokeMethod(&context_, std::move(call), Qt::QueuedConnection);
    }

    void Advance() {
        while (next_ < script_.size() && unexpected.empty() && !lost_ && !pausing_) {
            const Step& step = script_[next_];
            switch (step.kind) {
                case Step::Kind::Accept:
                    connected_ = true;
                    Post([this] {
                        if (OnConnect) OnConnect();
                    });
                    break;
                case Step::Kind::Refuse:
                case Step::Kind::Close:
                    lost_ = true;
                    resetByUnit_ = step.count != 0;
                    Post([this, why = step.bytes] {
                        if (ended.empty() && OnEnded) OnEnded(why);
                    });
                    break;
                case Step::Kind::Expect: {
                    const std::string_view pending = std::string_view(received).substr(matched_);
                    if (pending.size() < step.bytes.size()) {
                        if (!std::string_view(step.bytes).starts_with(pending)) unexpected = pending;
                        return;
                    }
                    if (!pending.starts_with(step.bytes)) {
                        unexpected = pending;
                        return;
                    }
                    matched_ += step.bytes.size();
                    break;
                }
                case Step::Kind::Reply:
                    Post([this, bytes = step.bytes] {
                        if (!ended.empty()) return;
                        inbox_ += bytes;
                        if (OnRead) OnRead();
                    });
                    break;
                case Step::Kind::Stall:
                    return;
                case Step::Kind::Full:
                    full_ = true;
                    break;
                case Step::Kind::HoldAcks:
                    acking_ = false;
                    break;
                case Step::Kind::Acknowledge:
                    acknowledged_ = std::min(sent_, acknowledged_ + step.count);
                    break;
                case Step::Kind::Pause:
                    pausing_ = true;
                    QTimer::singleShot(std::chrono::milliseconds(step.count), &context_, [this] {
                        pausing_ = false;
                        ++next_;
                        Advance();
                    });
                    return;
                case Step::Kind::Await:
                    if (sent_ < step.count) return;
                    break;
            }
            ++next_;
        }
    }

    std::vector<Step> script_;
    std::size_t next_ = 0;
    std::size_t matched_ = 0;  // bytes of `received` that Expect steps have matched
    bool connected_ = false;
    bool lost_ = false;
    bool full_ = false;
    bool acking_ = true;
    bool pausing_ = false;
    bool resetByUnit_ = false;
    std::uint64_t sent_ = 0;
    std::uint64_t acknowledged_ = 0;
    std::string inbox_;
    QObject context_;  // posted calls go with the unit
};

}  // namespace testsupport
