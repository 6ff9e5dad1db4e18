#include "platform/EventDispatcher.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimerEvent>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <queue>
#include <unordered_map>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Ready descriptors taken from the system per turn: the rest wait for the next turn, in the system's own
// round-robin order, so that a turn stays short while thousands are ready.
constexpr int kEventsPerTurn = 512;
// The wake-up's mark among the descriptors' (theirs hold a descriptor below 2^32 and a registration).
constexpr std::uint64_t kWakeMark = ~std::uint64_t{0};

// Every readiness a notifier of each type answers to, as Qt's own dispatchers map a poll's answer.
constexpr std::array<std::uint32_t, 3> kReadyFor = {
    EPOLLIN | EPOLLHUP | EPOLLERR,   // QSocketNotifier::Read
    EPOLLOUT | EPOLLHUP | EPOLLERR,  // QSocketNotifier::Write
    EPOLLPRI | EPOLLHUP | EPOLLERR,  // QSocketNotifier::Exception
};
constexpr std::array<std::uint32_t, 3> kInterest = {EPOLLIN, EPOLLOUT, EPOLLPRI};

class EpollDispatcher final : public QAbstractEventDispatcher {
public:
    EpollDispatcher();
    ~EpollDispatcher() override;

    bool processEvents(QEventLoop::ProcessEventsFlags flags) override;

    void registerSocketNotifier(QSocketNotifier* notifier) override;
    void unregisterSocketNotifier(QSocketNotifier* notifier) override;

    void registerTimer(int id, qint64 interval, Qt::TimerType type, QObject* object) override;
    bool unregisterTimer(int id) override;
    bool unregisterTimers(QObject* object) override;
    QList<TimerInfo> registeredTimers(QObject* object) const override;
    int remainingTime(int id) override;

    void wakeUp() override;
    void interrupt() override;

private:
    // The notifiers of one descriptor, and the registration with the system they share.
    struct Watch {
        std::array<QSocketNotifier*, 3> notifiers{};
        std::uint32_t registration = 0;
        // The system refused to watch it (a regular file): it is ready on every turn, as a poll says.
        bool alwaysReady = false;
    };
    struct Timer {
        QObject* object = nullptr;
        qint64 interval = 0;
        Qt::TimerType type = Qt::CoarseTimer;
        Clock::time_point due;
        std::uint64_t registration = 0;
        bool firing = false;  // its event is being delivered: a nested loop does not deliver it again
    };
    // A timer's place in the queue; stale once the timer stopped or moved on.
    struct Due {
        Clock::time_point at;
        std::uint64_t registration;
        int id;
        bool operator>(const Due& other) const {
            return at != other.at ? at > other.at : registration > other.registration;
        }
    };
    struct Ready {
        int descriptor;
        std::uint32_t registration;
        std::uint32_t events;
    };

    void Rewatch(int descriptor, Watch& watch, bool added);
    // Delivers what the system said is ready, and what is always ready; the count delivered.
    int Deliver(const std::vector<Ready>& ready);
    int FireTimers();
    // Milliseconds until the first timer is due, rounded up so that none fires early; -1: none.
    int UntilFirstTimer();
    void DropStaleDues();
    void ConsumeWakeUp();

    int epoll_ = -1;
    int wake_ = -1;
    std::atomic<bool> woken_{false};
    std::atomic<bool> interrupted_{false};
    std::uint32_t registrations_ = 0;
    std::unordered_map<int, Watch> watches_;
    std::vector<int> alwaysReady_;
    std::uint64_t timerRegistrations_ = 0;
    std::unordered_map<int, Timer> timers_;
    std::priority_queue<Due, std::vector<Due>, std::greater<>> dues_;
};

EpollDispatcher::EpollDispatcher()
    : epoll_(::epoll_create1(EPOLL_CLOEXEC)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (epoll_ < 0 || wake_ < 0)
        qFatal("cannot make the event loop's epoll instance: %s", std::strerror(errno));
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kWakeMark;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event);
}

EpollDispatcher::~EpollDispatcher() {
    ::close(wake_);
    ::close(epoll_);
}

void EpollDispatcher::wakeUp() {
    // One write per sleep, however many events are posted meanwhile.
    if (woken_.exchange(true, std::memory_order_acq_rel)) return;
    const std::uint64_t one = 1;
    while (::write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void EpollDispatcher::interrupt() {
    interrupted_.store(true, std::memory_order_release);
    wakeUp();
}

void EpollDispatcher::ConsumeWakeUp() {
    if (!woken_.load(std::memory_order_acquire)) return;
    std::uint64_t count = 0;
    while (::read(wake_, &count, sizeof count) < 0 && errno == EINTR) {
    }
    // Whatever is posted from here on wakes the next wait again; what was posted before is sent below.
    woken_.store(false, std::memory_order_release);
}

bool EpollDispatcher::processEvents(QEventLoop::ProcessEventsFlags flags) {
    interrupted_.store(false, std::memory_order_relaxed);
    Q_EMIT awake();
    ConsumeWakeUp();
    QCoreApplication::sendPostedEvents();

    const bool timers = !(flags & QEventLoop::X11ExcludeTimers);
    const bool notifiers = !(flags & QEventLoop::ExcludeSocketNotifiers);
    const bool canWait = (flags & QEventLoop::WaitForMoreEvents) && !woken_.load(std::memory_order_acquire) &&
                         !interrupted_.load(std::memory_order_acquire) &&
                         (!notifiers || alwaysReady_.empty());
    if (canWait) Q_EMIT aboutToBlock();
    if (interrupted_.load(std::memory_order_acquire)) return false;

    int wait = 0;
    if (canWait) wait = timers ? UntilFirstTimer() : -1;
    std::array<epoll_event, kEventsPerTurn> events;
    int count = ::epoll_wait(epoll_, events.data(), kEventsPerTurn, wait);
    if (count < 0) count = 0;  // a signal came: this turn delivers what is due anyway

    int delivered = 0;
    if (notifiers) {
        std::vector<Ready> ready;
        ready.reserve(static_cast<std::size_t>(count) + alwaysReady_.size());
        for (int i = 0; i < count; ++i) {
            const std::uint64_t data = events[static_cast<std::size_t>(i)].data.u64;
            if (data == kWakeMark) continue;  // consumed at the next turn's start
            ready.push_back({static_cast<int>(data & 0xFFFFFFFF), static_cast<std::uint32_t>(data >> 32),
                             events[static_cast<std::size_t>(i)].events});
        }
        for (const int descriptor : alwaysReady_)
            ready.push_back({descriptor, watches_.at(descriptor).registration, EPOLLIN | EPOLLOUT});
        delivered += Deliver(ready);
    }
    if (timers) delivered += FireTimers();
    return delivered > 0;
}

int EpollDispatcher::Deliver(const std::vector<Ready>& ready) {
    int delivered = 0;
    QEvent activation(QEvent::SockAct);
    for (const Ready& one : ready) {
        for (std::size_t type = 0; type < kReadyFor.size(); ++type) {
            if (!(one.events & kReadyFor[type])) continue;
            // Looked up afresh each time: an earlier delivery may have let this one's notifiers go.
            const auto found = watches_.find(one.descriptor);
            if (found == watches_.end() || found->second.registration != one.registration) break;
            QSocketNotifier* notifier = found->second.notifiers[type];
            if (!notifier) continue;
            QCoreApplication::sendEvent(notifier, &activation);
            ++delivered;
        }
    }
    return delivered;
}

void EpollDispatcher::registerSocketNotifier(QSocketNotifier* notifier) {
    const int descriptor = static_cast<int>(notifier->socket());
    const auto type = static_cast<std::size_t>(notifier->type());
    if (descriptor < 0 || type >= kInterest.size()) return;
    const auto [found, added] = watches_.try_emplace(descriptor);
    Watch& watch = found->second;
    if (watch.notifiers[type] && watch.notifiers[type] != notifier)
        qWarning("QSocketNotifier: several notifiers of one type for descriptor %d", descriptor);
    watch.notifiers[type] = notifier;
    Rewatch(descriptor, watch, added);
}

void EpollDispatcher::unregisterSocketNotifier(QSocketNotifier* notifier) {
    const int descriptor = static_cast<int>(notifier->socket());
    const auto type = static_cast<std::size_t>(notifier->type());
    const auto found = watches_.find(descriptor);
    if (found == watches_.end() || type >= kInterest.size() || found->second.notifiers[type] != notifier)
        return;
    found->second.notifiers[type] = nullptr;
    Rewatch(descriptor, found->second, false);
}

void EpollDispatcher::Rewatch(int descriptor, Watch& watch, bool added) {
    std::uint32_t interest = 0;
    for (std::size_t type = 0; type < kInterest.size(); ++type)
        if (watch.notifiers[type]) interest |= kInterest[type];
    if (interest == 0) {
        if (watch.alwaysReady)
            std::erase(alwaysReady_, descriptor);
        else
            ::epoll_ctl(epoll_, EPOLL_CTL_DEL, descriptor, nullptr);
        watches_.erase(descriptor);
        return;
    }
    if (watch.alwaysReady) return;
    if (added) watch.registration = ++registrations_;
    epoll_event event{};
    event.events = interest;
    event.data.u64 = (std::uint64_t{watch.registration} << 32) | static_cast<std::uint32_t>(descriptor);
    if (::epoll_ctl(epoll_, added ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, descriptor, &event) == 0) return;
    if (added && errno == EPERM) {
        // A regular file or the like, which epoll cannot watch and a poll finds always ready.
        watch.alwaysReady = true;
        alwaysReady_.push_back(descriptor);
        return;
    }
    qWarning("QSocketNotifier: cannot watch descriptor %d: %s", descriptor, std::strerror(errno));
}

void EpollDispatcher::registerTimer(int id, qint64 interval, Qt::TimerType type, QObject* object) {
    if (id < 1 || interval < 0 || !object) return;
    Timer& timer = timers_[id];
    timer = Timer{object, interval, type, Clock::now() + std::chrono::milliseconds(interval),
                  ++timerRegistrations_};
    dues_.push({timer.due, timer.registration, id});
}

bool EpollDispatcher::unregisterTimer(int id) {
    if (timers_.erase(id) == 0) return false;
    DropStaleDues();
    return true;
}

bool EpollDispatcher::unregisterTimers(QObject* object) {
    // Asked only of an object destroyed or moved with timers running, which is rare: a look at every
    // timer then costs less than an index of each object's timers kept at every start and stop.
    const auto erased =
        std::erase_if(timers_, [object](const auto& entry) { return entry.second.object == object; });
    DropStaleDues();
    return erased > 0;
}

QList<QAbstractEventDispatcher::TimerInfo> EpollDispatcher::registeredTimers(QObject* object) const {
    QList<TimerInfo> list;
    for (const auto& [id, timer] : timers_)
        if (timer.object == object) list.append(TimerInfo(id, static_cast<int>(timer.interval), timer.type));
    return list;
}

int EpollDispatcher::remainingTime(int id) {
    const auto found = timers_.find(id);
    if (found == timers_.end()) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(found->second.due - Clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
}

void EpollDispatcher::DropStaleDues() {
    // A stopped timer's place stays in the queue until it comes up; timers restarted again and again
    // (a time-out per reply) would pile them up, so the queue is made anew once most are stale.
    if (dues_.size() <= 64 + 2 * timers_.size()) return;
    std::vector<Due> live;
    live.reserve(timers_.size());
    for (const auto& [id, timer] : timers_) live.push_back({timer.due, timer.registration, id});
    dues_ = decltype(dues_)(std::greater<>(), std::move(live));
}

int EpollDispatcher::UntilFirstTimer() {
    while (!dues_.empty()) {
        const Due& first = dues_.top();
        const auto found = timers_.find(first.id);
        if (found != timers_.end() && found->second.registration == first.registration &&
            found->second.due == first.at)
            break;
        dues_.pop();
    }
    if (dues_.empty()) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(dues_.top().at - Clock::now());
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 1 << 30));
}

int EpollDispatcher::FireTimers() {
    const auto now = Clock::now();
    // Those due now, each once: one that comes due again meanwhile (an interval of 0) waits for the next
    // turn, as do timers started by the events delivered here.
    std::vector<std::pair<int, std::uint64_t>> due;
    while (!dues_.empty() && dues_.top().at <= now) {
        const Due first = dues_.top();
        dues_.pop();
        const auto found = timers_.find(first.id);
        if (found != timers_.end() && found->second.registration == first.registration &&
            found->second.due == first.at)
            due.emplace_back(first.id, first.registration);
    }
    int fired = 0;
    for (const auto& [id, registration] : due) {
        auto found = timers_.find(id);
        if (found == timers_.end() || found->second.registration != registration) continue;  // stopped
        Timer& timer = found->second;
        // The next time it is due keeps its pace; one that fell behind starts afresh from now.
        timer.due += std::chrono::milliseconds(timer.interval);
        if (timer.due < now) timer.due = now + std::chrono::milliseconds(timer.interval);
        dues_.push({timer.due, registration, id});
        if (timer.firing) continue;
        timer.firing = true;
        QObject* object = timer.object;
        QTimerEvent event(id);
        QCoreApplication::sendEvent(object, &event);
        ++fired;
        found = timers_.find(id);  // the delivery may have stopped it, or made others
        if (found != timers_.end() && found->second.registration == registration)
            found->second.firing = false;
    }
    return fired;
}

}  // namespace

QAbstractEventDispatcher* NewEventDispatcher() {
    return new EpollDispatcher;
}
