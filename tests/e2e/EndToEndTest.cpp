// The whole utility against two simulated units on a network of its own (tests/e2e/run.sh makes it):
// real interface table, real directed broadcast, real TCP, a real upload.

#include <QAction>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>

#include "app/MainForm.h"
#include "tests/support/FakeDialogs.h"
#include "tests/support/PopupPick.h"
#include "tests/support/Wait.h"

using namespace std::chrono_literals;
using namespace Qt::Literals::StringLiterals;
using testsupport::FakeDialogs;
using testsupport::WaitUntil;

namespace {

// address -> unit name, from the script that started the units.
std::map<std::string, std::string> LabUnits() {
    std::map<std::string, std::string> units;
    const char* text = std::getenv("VARNEL_E2E_UNITS");
    std::string list = text ? text : "";
    for (std::size_t at = 0; at < list.size();) {
        const std::size_t end = std::min(list.find(',', at), list.size());
        const std::string item = list.substr(at, end - at);
        const std::size_t equals = item.find('=');
        units[item.substr(0, equals)] = item.substr(equals + 1);
        at = end + 1;
    }
    return units;
}

std::string ReadFile(const std::string& path) {
    QFile file(QString::fromStdString(path));
    return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
}

std::string Address(const QString& entry) {
    return ToBytes(entry.section(u' ', 0, 0));
}

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        units = LabUnits();
        if (units.size() != 2) GTEST_SKIP() << "run through tests/e2e/run.sh, which makes the network";
        // The real interface table: in the lab's host namespace, its only interface is the bridge's.
        form = std::make_unique<TMainForm>(TMainForm::Environment{dialogs, nullptr});
    }
    void TearDown() override {
        if (form) form->close();
    }

    QAction* DiscoverEntry() const {
        const auto entries = form->Discover1->actions();
        return entries.size() == 1 ? entries.front() : nullptr;
    }

    bool DetailsOf(const std::string& address) {
        return WaitUntil([&] {
            return form->ClientSocket->Active() && form->CommandQueue->empty() &&
                   ToBytes(form->NameLabel->text()) == units[address] + "\r\n";
        });
    }

    std::map<std::string, std::string> units;
    std::shared_ptr<FakeDialogs> dialogs = std::make_shared<FakeDialogs>();
    std::unique_ptr<TMainForm> form;
};

TEST_F(EndToEnd, DiscoversConnectsUploadsSwitchesUnitsAndDiscoversBootLoaders) {
    QAction* lan = DiscoverEntry();
    ASSERT_NE(lan, nullptr) << "the host namespace has exactly one usable interface";
    EXPECT_EQ(lan->text(), u"LAN0 - 10.77.0.1"_s);

    // Discovery through the real directed broadcast; the first answer is connected to at once.
    lan->trigger();
    ASSERT_TRUE(WaitUntil([&] { return form->ComboBox1->count() == 2; }));
    std::set<std::string> listed;
    for (int i = 0; i < 2; ++i) listed.insert(Address(form->ComboBox1->itemText(i)));
    EXPECT_EQ(listed, (std::set<std::string>{units.begin()->first, units.rbegin()->first}));
    EXPECT_EQ(form->ComboBox1->currentIndex(), 0);
    const std::string first = Address(form->ComboBox1->itemText(0));
    const std::string second = Address(form->ComboBox1->itemText(1));
    EXPECT_EQ(ToBytes(form->ComboBox1->itemText(0)), first + " - " + units[first] + "\r\n");
    ASSERT_TRUE(DetailsOf(first));
    EXPECT_EQ(ToBytes(form->ProductLabel->text()), "VX-200");
    EXPECT_EQ(ToBytes(form->SerialNumLabel->text()).substr(0, 3), "SN-");
    EXPECT_EQ(ToBytes(form->MACLabel->text()), "00:11:22:33:44:AB\r\n");
    EXPECT_EQ(ToBytes(form->VerLabel->text()), "2.10");

    // An upload that the unit stores exactly.
    QTemporaryDir folder;
    const QString firmware = folder.filePath(u"firmware.hex"_s);
    std::string expected;
    {
        QFile file(firmware);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // Sound Intel HEX records, as the window checks them: 16 bytes each, then the end record.
        for (int i = 0; i <= 3000; ++i) {
            char line[64];
            if (i < 3000) {
                const unsigned address = static_cast<unsigned>(i * 16) & 0xFFFF;
                const unsigned sum = 0x10 + (address >> 8) + (address & 0xFF) + 0x88 * 16;
                std::snprintf(line, sizeof line, ":10%04X00%s%02X", address,
                              "88888888888888888888888888888888", (0x100 - (sum & 0xFF)) & 0xFF);
            } else {
                std::snprintf(line, sizeof line, ":00000001FF");
            }
            file.write((std::string(line) + "\n").c_str());
            expected += std::string(line) + "\r\n";
        }
    }
    dialogs->files.push_back(firmware);
    form->UploadFile1->trigger();
    ASSERT_TRUE(WaitUntil([&] { return !dialogs->Texts(FakeDialogs::Kind::Message).empty(); }, 30s));
    EXPECT_EQ(dialogs->Texts(FakeDialogs::Kind::Message).front(),
              u"Update sucessful! Please disconnect and restart the unit."_s);
    const std::string store = std::getenv("VARNEL_E2E_STORE");
    const int unitNumber = first == units.begin()->first ? 1 : 2;
    EXPECT_EQ(ReadFile(store + "/unit" + std::to_string(unitNumber) + ".bin"), expected);

    // The user picks the other unit in the list.
    form->show();
    ASSERT_NO_FATAL_FAILURE(testsupport::PickInPopup(form->ComboBox1, 1, testsupport::Pick::Click));
    ASSERT_TRUE(DetailsOf(second));

    // Boot mode finds only the unit that runs its boot loader: its bare address, its "UID:" query and the
    // second version field.
    form->BootMode1->trigger();
    ASSERT_TRUE(form->BootMode1->isChecked());
    lan->trigger();
    ASSERT_TRUE(WaitUntil([&] { return form->ComboBox1->count() == 1; }));
    EXPECT_EQ(ToBytes(form->ComboBox1->itemText(0)), std::getenv("VARNEL_E2E_BOOT_UNIT"));
    ASSERT_TRUE(WaitUntil([&] {
        return form->ClientSocket->Active() && form->CommandQueue->empty() &&
               !form->VerLabel->text().isEmpty();
    }));
    EXPECT_EQ(ToBytes(form->NameLabel->text()), "Unit C\r\n");
    EXPECT_EQ(ToBytes(form->VerLabel->text()), "1.03\r\n");
    EXPECT_EQ(form->ComboBox1->count(), 1) << "the units in normal mode do not answer a boot-mode query";
}

}  // namespace
