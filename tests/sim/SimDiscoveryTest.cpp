#include <QHostAddress>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "discovery/UnitDiscovery.h"
#include "sim/SimDiscovery.h"
#include "tests/support/LoopbackAddress.h"
#include "tests/support/Wait.h"

using testsupport::WaitUntil;

namespace {

TEST(SimDiscoveryBootLoader, AnswersTheBootQueryOnTheBootPortFromItsOwnAddress) {
    if (!testsupport::LoopbackSendersKept())
        GTEST_SKIP() << "this system sends every loopback datagram from 127.0.0.1 (Wine)";
    QUdpSocket utility;  // where the utility's receiving endpoint would be in boot mode
    ASSERT_TRUE(utility.bind(QHostAddress::AnyIPv4, kBootPort, QAbstractSocket::ShareAddress));
    sim::SimDiscovery loader(testsupport::FreshLoopbackAddress(), {.product = "VX-200"},
                             sim::SimDiscovery::Mode::BootLoader);
    ASSERT_TRUE(loader.Listen());
    for (std::string_view query : {kQuery, kBootQuery})
        utility.writeDatagram(query.data(), static_cast<qint64>(query.size()),
                              QHostAddress(QStringLiteral("127.255.255.255")), kBootPort);

    std::vector<std::pair<std::string, QHostAddress>> heard;  // our own two queries come back as well
    ASSERT_TRUE(WaitUntil([&] {
        while (utility.hasPendingDatagrams()) {
            QByteArray bytes(64, '\0');
            QHostAddress from;
            bytes.resize(utility.readDatagram(bytes.data(), bytes.size(), &from));
            heard.emplace_back(bytes.toStdString(), from);
        }
        return heard.size() == 3;
    }));
    EXPECT_EQ(heard.back().first, "UID:VX-200\r\n");
    EXPECT_EQ(heard.back().second, loader.Address());
    EXPECT_EQ(loader.Received().size(), 2u);
}

}  // namespace
