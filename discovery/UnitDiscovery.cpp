// Discovery and boot mode: not built yet.

#include "app/MainForm.h"

void TMainForm::CreateDatagramEndpoints() {}

void TMainForm::MakeDiscoverEntries() {}

void TMainForm::Discover1Click(QAction*) {}

void TMainForm::UDPRxDataReceived(DatagramEndpoint*, int, const std::string&, int) {}

void TMainForm::ComboBox1Change() {}

void TMainForm::BootMode1Click() {}
