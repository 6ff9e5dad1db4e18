// The firmware upload: not built yet.

#include "app/MainForm.h"

void TMainForm::UploadFile1Click() {}

bool TMainForm::HandleDownloadReply(std::string&) { return false; }

void TMainForm::SendFileLines() {}

void TMainForm::NetTimerTimer() {}
