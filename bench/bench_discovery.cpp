// 1,000 simulated units answer one discovery query within 100 ms; every answer must become an entry of
// the unit list. The units run in a thread of their own, so the window's loop does only the window's work.
// A second round has all of them answer at once, which tests the receive queue the system granted.

#include <QAbstractItemModel>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QMenu>
#include <QThread>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/MainForm.h"
#include "discovery/InterfaceList.h"
#include "platform/DatagramEndpoint.h"
#include "sim/SimDiscovery.h"
#include "tests/support/PrivateRuntimeFolder.h"

using namespace std::chrono_literals;

namespace {

constexpr int kUnits = 1000;

// One usable interface, 127.0.0.1/8: the query goes to 127.255.255.255 and never leaves the machine.
class LoopbackOnly : public InterfaceSource {
public:
    InterfaceQuery Query() override { return {0, {{false, 0x7F000001u, 0xFF000000u}}}; }
};

// The units: 127.77.0.1, 127.77.0.2 ... each answering after its share of `spread`.
class AnsweringUnits : public QThread {
public:
    explicit AnsweringUnits(std::chrono::milliseconds spread) : spread_(spread) {}
    std::atomic<int> listening{-1};

    void run() override {
        std::vector<std::unique_ptr<sim::SimDiscovery>> units;
        int bound = 0;
        for (int k = 0; k < kUnits; ++k) {
            const QHostAddress address(127u << 24 | 77u << 16 | static_cast<quint32>(k / 250) << 8 |
                                       static_cast<quint32>(k % 250 + 1));
            auto unit = std::make_unique<sim::SimDiscovery>(
                address, sim::UnitDetails{.name = "Unit " + std::to_string(k)});
            unit->replyDelay = spread_ * k / kUnits;
            if (unit->Listen()) ++bound;
            units.push_back(std::move(unit));
        }
        listening = bound;
        exec();
    }

private:
    std::chrono::milliseconds spread_;
};

struct Round {
    int listed = 0;
    double msFirstToLast = 0;
    double msQueryToLast = 0;
};

Round Discover(TMainForm& form, std::chrono::milliseconds spread) {
    AnsweringUnits units(spread);
    units.start();
    while (units.listening < 0) std::this_thread::sleep_for(1ms);
    if (units.listening != kUnits)
        std::fprintf(stderr, "only %d units could listen\n", units.listening.load());

    QElapsedTimer clock;
    std::vector<qint64> listedAt;
    const auto connection = QObject::connect(form.ComboBox1->model(), &QAbstractItemModel::rowsInserted,
                                             [&] { listedAt.push_back(clock.nsecsElapsed()); });
    clock.start();
    form.Discover1->actions().at(0)->trigger();
    // Until all are listed, or nothing more has come for a second.
    QElapsedTimer quiet;
    quiet.start();
    std::size_t seen = 0;
    while (form.ComboBox1->count() < kUnits && quiet.elapsed() < 1000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        if (listedAt.size() != seen) {
            seen = listedAt.size();
            quiet.restart();
        }
    }
    QObject::disconnect(connection);
    units.quit();
    units.wait();

    Round round;
    round.listed = form.ComboBox1->count();
    if (!listedAt.empty()) {
        round.msFirstToLast = static_cast<double>(listedAt.back() - listedAt.front()) / 1e6;
        round.msQueryToLast = static_cast<double>(listedAt.back()) / 1e6;
    }
    return round;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const testsupport::PrivateRuntimeFolder runtimeFolder("varnel-bench-runtime");
    // Two sockets per unit.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    QApplication app(argc, argv);
    TMainForm form(TMainForm::Environment{nullptr, std::make_shared<LoopbackOnly>()});
    if (!form.UDPRx->Bound()) {
        std::fprintf(stderr, "bench_discovery: UDP port 31784 is held by another program\n");
        return 1;
    }

    const Round spread = Discover(form, 100ms);
    const Round burst = Discover(form, 0ms);
    std::printf("discovery_listed: %d/%d\n", spread.listed, kUnits);
    std::printf("discovery_ms_first_to_last: %.1f\n", spread.msFirstToLast);
    std::printf("discovery_ms_query_to_last: %.1f\n", spread.msQueryToLast);
    std::printf("discovery_burst_listed: %d/%d\n", burst.listed, kUnits);
    std::printf("discovery_burst_ms_first_to_last: %.1f\n", burst.msFirstToLast);
    std::printf("discovery_receive_buffer_bytes: %d\n", form.UDPRx->ReceiveBufferSize());
    form.close();
    return spread.listed == kUnits && burst.listed == kUnits ? 0 : 1;
}
