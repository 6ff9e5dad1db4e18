#pragma once
// A window with fake dialogs and a fixed interface table, and a simulated unit on a loopback address
// of the test's own.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "app/MainForm.h"
#include "sim/SimUnit.h"
#include "tests/support/FakeDialogs.h"
#include "tests/support/StaticInterfaces.h"

namespace testsupport {

// Reply ports for a window under test: any free ones, so that test programs run side by side. Only a
// test that needs the units' fixed ports (a simulated unit's discovery answers there) asks for those.
inline constexpr TMainForm::ReplyPorts kAnyFreePorts{0, 0};

class FormFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A simulated unit listening on a fresh loopback address.
    std::unique_ptr<sim::SimUnit> StartUnit(sim::UnitDetails details = {});
    // Lists the unit as discovery would ("address - name"), selects it, and enables Connect.
    void ListUnit(const sim::SimUnit& unit);
    // "&Connect" as the user picks it; waits until connected.
    void ConnectTo(const sim::SimUnit& unit);
    // Waits until the unit has answered the four queries and the queue is empty.
    bool WaitForQueries();

    std::string Label(const char* name) const;
    std::string Status() const;

    std::shared_ptr<FakeDialogs> dialogs = std::make_shared<FakeDialogs>();
    std::shared_ptr<StaticInterfaces> interfaces = std::make_shared<StaticInterfaces>();
    std::optional<TMainForm::ReplyPorts> replyPorts = kAnyFreePorts;  // empty: the fixed ports
    std::unique_ptr<TMainForm> form;
    std::unique_ptr<sim::SimUnit> unit;
};

}  // namespace testsupport
