/*
 * Builds a window and a simulated unit for each test, and drives the window through its own
 * widgets and actions. ConnectTo lists the unit first, because connecting works from the selected
 * entry; WaitForQueries makes sense only after that.
 */
#include "tests/support/FormFixture.h"

#include <QAction>
#include <QComboBox>
#include <QLabel>

#include "tests/support/LoopbackAddress.h"
#include "tests/support/Wait.h"

namespace testsupport {

void FormFixture::SetUp() {
    form = std::make_unique<TMainForm>(TMainForm::Environment{dialogs, interfaces, replyPorts});
    unit = StartUnit();
}

void FormFixture::TearDown() {
    // The window goes before the unit, so its connection ends while the unit still exists.
    if (form) form->close();
    form.reset();
    unit.reset();
}

std::unique_ptr<sim::SimUnit> FormFixture::StartUnit(sim::UnitDetails details) {
    // A random address may be taken, so each attempt builds a unit on a new one.
    for (int attempt = 0; attempt < 20; ++attempt) {
        auto started = std::make_unique<sim::SimUnit>(FreshLoopbackAddress(), details);
        if (started->Listen()) return started;
    }
    ADD_FAILURE() << "no loopback address could be had for a simulated unit";
    return nullptr;
}

void FormFixture::ListUnit(const sim::SimUnit& listed) {
    form->ComboBox1->addItem(listed.Address().toString() + QStringLiteral(" - ") +
                             ToText(listed.details.name));
    form->ComboBox1->setCurrentIndex(form->ComboBox1->count() - 1);
    form->Connect2->setEnabled(true);
}

void FormFixture::ConnectTo(const sim::SimUnit& target) {
    ListUnit(target);
    form->Connect2->trigger();
    ASSERT_TRUE(WaitUntil([&] { return form->ClientSocket->Active(); })) << "no connection to the unit";
}

bool FormFixture::WaitForQueries() {
    // An empty queue alone could also mean that no query was queued yet.
    return WaitUntil([&] { return form->CommandQueue->empty() && !form->VerLabel->text().isEmpty(); });
}

std::string FormFixture::Label(const char* name) const {
    auto* label = form->findChild<QLabel*>(QString::fromLatin1(name));
    return label ? ToBytes(label->text()) : std::string("<no such label>");
}

std::string FormFixture::Status() const {
    return ToBytes(form->StatusText->text());
}

}  // namespace testsupport
