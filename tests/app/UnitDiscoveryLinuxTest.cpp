// Discovery as the window does it, across a network of the test's own: two network namespaces joined by
// a veth pair (run as root), which only Linux has.

#include <QAction>
#include <QComboBox>
#include <QCoreApplication>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QProcess>
#include <QRandomGenerator>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "app/MainForm.h"
#include "protocol/UnitText.h"
#include "tests/support/FakeDialogs.h"
#include "tests/support/FormFixture.h"
#include "tests/support/ProgramStart.h"
#include "tests/support/StaticInterfaces.h"
#include "tests/support/Wait.h"

using namespace Qt::Literals::StringLiterals;
using testsupport::StaticInterfaces;
using testsupport::WaitUntil;

namespace {

constexpr std::uint32_t Ip(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
    return a << 24 | b << 16 | c << 8 | d;
}

// A network of this run's own, 198.18.77.0/24 (a range set aside for benchmarking, never routed): the
// window's side and a unit's side, two network namespaces with names no other run uses, joined by a veth
// pair. While it lasts the test's thread works inside the window's side, so the sockets the window makes
// are there; nothing is added to the namespace the tests run in, which for a root run outside a namespace
// is the machine's own. Deleting the two namespaces deletes the pair.
class VethNetwork {
public:
    VethNetwork()
        : prefix_(QStringLiteral("varnel-discovery-%1-%2")
                      .arg(QCoreApplication::applicationPid())
                      .arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'))),
          window_(prefix_ + QStringLiteral("-window")),
          unit_(prefix_ + QStringLiteral("-unit")) {
        const bool made =
            Ip({u"netns"_s, u"add"_s, window_}) && Ip({u"netns"_s, u"add"_s, unit_}) &&
            Ip({u"-n"_s, window_, u"link"_s, u"set"_s, u"lo"_s, u"up"_s}) &&
            Ip({u"-n"_s, window_, u"link"_s, u"add"_s, u"vdisc0"_s, u"type"_s, u"veth"_s, u"peer"_s,
                u"name"_s, u"vdisc1"_s, u"netns"_s, unit_}) &&
            Ip({u"-n"_s, window_, u"addr"_s, u"add"_s, u"198.18.77.1/24"_s, u"dev"_s, u"vdisc0"_s}) &&
            Ip({u"-n"_s, window_, u"link"_s, u"set"_s, u"vdisc0"_s, u"up"_s}) &&
            Ip({u"-n"_s, unit_, u"addr"_s, u"add"_s, u"198.18.77.2/24"_s, u"dev"_s, u"vdisc1"_s}) &&
            Ip({u"-n"_s, unit_, u"link"_s, u"set"_s, u"vdisc1"_s, u"up"_s}) &&
            Ip({u"-n"_s, unit_, u"link"_s, u"set"_s, u"lo"_s, u"up"_s}) &&
            // The unit's program runs there through `ip netns exec`, which fails in a chroot whose / is no
            // mount point.
            Ip({u"netns"_s, u"exec"_s, unit_, u"true"_s});
        if (!made) return;
        home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        const int window =
            ::open(QFile::encodeName(u"/run/netns/"_s + window_).constData(), O_RDONLY | O_CLOEXEC);
        entered_ = home_ >= 0 && window >= 0 && ::setns(window, CLONE_NEWNET) == 0;
        if (window >= 0) ::close(window);
    }
    ~VethNetwork() {
        if (entered_) {
            EXPECT_EQ(::setns(home_, CLONE_NEWNET), 0) << "the test's thread is left in " << Name();
        }
        if (home_ >= 0) ::close(home_);
        Ip({u"netns"_s, u"del"_s, unit_});
        Ip({u"netns"_s, u"del"_s, window_});
    }
    VethNetwork(const VethNetwork&) = delete;
    VethNetwork& operator=(const VethNetwork&) = delete;

    bool Ready() const { return entered_; }
    const QString& UnitSide() const { return unit_; }
    std::string Name() const { return window_.toStdString(); }

private:
    static bool Ip(const QStringList& arguments) {
        QProcess ip;
        ip.start(u"ip"_s, arguments);
        return ip.waitForFinished(5000) && ip.exitStatus() == QProcess::NormalExit && ip.exitCode() == 0;
    }

    QString prefix_, window_, unit_;
    int home_ = -1;
    bool entered_ = false;
};

TEST(LinuxVarnelSimProgram, InAnotherNamespaceIsFoundThroughItsNetworksBroadcast) {
    VethNetwork network;
    if (!network.Ready())
        GTEST_SKIP() << "no network namespaces to run a unit in here (needs root and iproute2)";
    QProcess simulator;
    simulator.start(u"ip"_s, {u"netns"_s, u"exec"_s, network.UnitSide(), QStringLiteral(VARNEL_SIM_PATH),
                              u"--address"_s, u"198.18.77.2"_s, u"--name"_s, u"Far unit"_s});
    ASSERT_TRUE(testsupport::Started(simulator)) << "varnel-sim did not start";

    // The veth's own address is the only interface, so the query goes to 198.18.77.255 on that pair alone.
    const InterfaceQuery veth{0, {{false, Ip(198, 18, 77, 1), Ip(255, 255, 255, 0)}}};
    TMainForm form(TMainForm::Environment{std::make_shared<testsupport::FakeDialogs>(),
                                          std::make_shared<StaticInterfaces>(veth)});
    form.Discover1->actions().at(0)->trigger();
    ASSERT_TRUE(WaitUntil([&] { return form.CommandQueue->empty() && !form.VerLabel->text().isEmpty(); }));
    EXPECT_EQ(ToBytes(form.ComboBox1->currentText()), "198.18.77.2 - Far unit\r\n");
    EXPECT_EQ(form.ProductLabel->text(), QStringLiteral("VX-200"));
    form.close();
    simulator.kill();
    simulator.waitForFinished();
}

}  // namespace
