#pragma once
// The utility's one window. It holds every control, all of the program's state and every event
// handler; the rules of the conversation it has with units come from the core (protocol/, discovery/).
// The handlers are defined one file per concern:
//   app/MainForm.cpp            layout, start-up and close, lights, the error report
//   app/MainFormConnection.cpp  the connection to a unit and its command queue
//   app/MainFormUpload.cpp      the firmware upload
//   app/MainFormDiscovery.cpp   discovery, the unit list and boot mode

#include <QMainWindow>

#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/TcpClient.h"
#include "protocol/FirmwareLoad.h"
#include "protocol/LineStream.h"
#include "protocol/ReplyRouting.h"
#include "protocol/UnitText.h"

class QAction;
class QComboBox;
class QGroupBox;
class QLabel;
class QMenu;
class QProgressBar;
class QStatusBar;
class QTimer;

class ActivityLight;
class DatagramEndpoint;
class Dialogs;
class InterfaceSource;
class TInterfaceList;

class InterruptWatcher;

class TMainForm : public QMainWindow {
    Q_OBJECT
public:
    // The UDP ports discovery answers arrive on, without and with boot mode.
    struct ReplyPorts {
        std::uint16_t normal;
        std::uint16_t boot;
    };

    // The outside world the window talks to. Empty members take the real ones; tests pass fakes, and
    // reply ports of 0 (any free port), so that windows side by side never take a port another needs.
    struct Environment {
        std::shared_ptr<Dialogs> dialogs;
        std::shared_ptr<InterfaceSource> interfaces;
        std::optional<ReplyPorts> replyPorts = std::nullopt;
    };

    explicit TMainForm(Environment environment, QWidget* parent = nullptr);
    ~TMainForm() override;

    // ---- Controls, in the order they are created ----
    QStatusBar* StatusBar = nullptr;
    QLabel* StatusText = nullptr;  // the status bar's second part
    QGroupBox* GroupBox1 = nullptr;
    QLabel* Label1 = nullptr;
    QProgressBar* ProgressBar = nullptr;
    QComboBox* ComboBox1 = nullptr;
    QGroupBox* GroupBox2 = nullptr;
    QLabel* Label2 = nullptr;
    QLabel* Label3 = nullptr;
    QLabel* Label4 = nullptr;
    QLabel* ProductLabel = nullptr;
    QLabel* SerialNumLabel = nullptr;
    QLabel* MACLabel = nullptr;
    QLabel* Label5 = nullptr;
    QLabel* NameLabel = nullptr;
    QLabel* Label6 = nullptr;
    QLabel* VerLabel = nullptr;
    ActivityLight* TxPanel = nullptr;  // its Tag is the transmit-activity flag
    ActivityLight* RxPanel = nullptr;  // its Tag is the receive-activity flag

    // ---- Menus ----
    QMenu* File1 = nullptr;
    QAction* Exit1 = nullptr;
    QMenu* Discover1 = nullptr;
    QMenu* Connect1 = nullptr;
    QAction* Connect2 = nullptr;
    QAction* Disconnect1 = nullptr;
    QAction* N2 = nullptr;
    QAction* UploadFile1 = nullptr;
    QAction* N1 = nullptr;
    QAction* BootMode1 = nullptr;

    // ---- Components without a shape ----
    TcpClient* ClientSocket = nullptr;
    DatagramEndpoint* UDPTx = nullptr;
    DatagramEndpoint* UDPRx = nullptr;
    QTimer* Timer = nullptr;     // 100 ms: sends the head of CommandQueue
    QTimer* NetTimer = nullptr;  // 10 ms, one tick per arming: resumes a paused firmware stream
    QTimer* TimerLED = nullptr;  // 100 ms: the activity lights

    // ---- Fields; FileLines, CommandQueue and Interfaces live until FormClose ----
    std::unique_ptr<FirmwareLines> FileLines;
    std::unique_ptr<std::deque<std::string>>
        CommandQueue;  // command texts without line end; front() in flight
    std::int32_t LineIndex = 0;
    bool AllLinesSent = false;
    std::unique_ptr<TInterfaceList> Interfaces;

    // ---- Unit connection and command queue (app/MainFormConnection.cpp) ----
    void QueueCommand(const std::string& text);
    void SendCommand(const std::string& text);
    void Connect2Click();
    void Disconnect1Click();
    void ClientSocketConnecting();
    void ClientSocketConnect();
    void ClientSocketDisconnect();
    void ClientSocketRead();
    void ClientSocketError(SocketErrorStep ErrorEvent, int& ErrorCode);
    void TimerTimer();
    // Ends the connection, or gives up the attempt under way, as "&Disconnect" ends a connection.
    void EndConnection();
    // Writes each value a reply carried into its label.
    void ShowDetails(const DetailValues& details);

    // ---- Firmware upload (app/MainFormUpload.cpp) ----
    void UploadFile1Click();
    // The unit's answer to "DWN:" or to the upload; true when the download command is finished.
    bool HandleDownloadReply(DownloadAnswer answer);
    void SendFileLines();
    void NetTimerTimer();
    // The connection can take more after it refused a line: a paused stream goes on at once.
    void ClientSocketWrite();
    // From the unit's "ACK" to "DWN:" until its final answer or the connection's end.
    bool UploadUnderWay() const;

private:
    // Where the upload stands, in the stages its handlers move it through; an upload begins once its file is
    // read and checked and "DWN:" is queued, and ends in Idle however it ends.
    enum class UploadState {
        Idle,
        Requested,  // "DWN:" queued or sent, the unit's "ACK" awaited
        Streaming,  // SendFileLines running
        Paused,     // a line refused: NetTimer resumes the stream
        AllSent,    // every line handed on; the bar follows the unit until it took them, the answer awaited
        // The unit answered "ACK" once every line was handed on but before it had taken them all: it has not
        // stored the file. The failure is said once it has taken every line or the connection has ended.
        EarlyAnswer,
        // The unit confirmed the upload; its box is open and "DWN:" heads the queue until it is closed.
        Confirmed,
    };
    // How an upload under way ends when its connection does.
    enum class UploadEnd {
        Lost,     // the unit closed or reset the connection, or the network failed: a failed update
        Stopped,  // the technician's choice (Disconnect, another unit, Discover, Exit): no verdict
    };
    UploadState upload_ = UploadState::Idle;
    // Counts the uploads that ended; a stream or a box on the stack finds its upload over when it changed.
    std::uint64_t uploadsEnded_ = 0;
    void EnterUpload(UploadState state);
    // The upload is over: its lines are released and nothing of it outlives it.
    void FinishUpload();
    // An upload belongs to its connection: when that ends, or a new attempt starts, so does the upload. A
    // request the unit had not yet accepted, or a file still being read, is reported: the chosen file
    // never vanishes unannounced. An upload the unit cut off is a failed update and says so.
    void EndUpload(UploadEnd how);
    // The verdict on an early "ACK", once the unit has taken every line: the download command is over.
    void ReportEarlyAnswer();
    // Reads on in the chosen file, a step at a time; once it is read and checked, "DWN:" is queued.
    void ReadChosenFile();
    std::unique_ptr<FirmwareLoad> load_;  // the chosen file while it is read
    std::string loadingFile_;             // its path, as the user chose it
    std::string requestedFile_;           // the path of the file that the pending "DWN:" asks to upload
    LineStream lineStream_;
    StreamDelivery delivery_;  // what the unit's side has taken of the stream, when last looked at
    // The lines of the stream that the unit's side has acknowledged whole; asks the kernel afresh.
    std::int32_t LinesTaken();
    // Shows that many lines taken on the bar, drawn at once.
    void ShowProgress(std::int32_t lines);
    // Mid-upload an abort: the unit gets nothing more and sees a reset, not the clean end of a short file.
    void CloseConnection();
    void ResetProgressBar();
    // Shows an error box once the handler running now has returned, so that no nested loop runs in the
    // middle of its changes.
    void ReportLater(std::string message);
    // The same for the upload's own error box, which the unit's "ERR" brings too.
    void ReportUpdateErrorLater();

public:
    // ---- Discovery and boot mode (app/MainFormDiscovery.cpp) ----
    void CreateDatagramEndpoints();  // part of building the layout
    void MakeDiscoverEntries();
    void Discover1Click(QAction* Sender);
    void UDPRxDataReceived(DatagramEndpoint* Sender, int NumberBytes, const std::string& FromIP, int Port);
    void UDPRxDataDiscarded();
    void ComboBox1Change();
    void BootMode1Click();

    // ---- The window itself (app/MainForm.cpp) ----
    void FormClose();
    void Exit1Click();
    void TimerLEDTimer();

    bool BootMode() const;
    // Where answers arrive in the given mode: the units' fixed port unless the environment named another.
    std::uint16_t ReplyPort(bool bootMode) const;

    // Runs an event handler: an error raised inside it ends the handler and is shown in the error box,
    // and nothing crosses Qt's event loop. Once the window is closed no handler starts any more, and the
    // lists FormClose gave up are released when the last handler still running has returned.
    template <class Handler>
    void Guarded(Handler&& handler) noexcept {
        if (closed_) return;
        ++handlersRunning_;
        try {
            handler();
        } catch (const std::exception& error) {
            ShowError(error.what());
        } catch (...) {
            ShowError("Unknown error");
        }
        if (--handlersRunning_ == 0 && closed_) ReleaseLists();
    }
    void ShowError(const std::string& message) noexcept;

    Dialogs& dialogs() const { return *dialogs_; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void BuildLayout();
    void BindEvents();
    void ReleaseLists() noexcept;

    std::shared_ptr<Dialogs> dialogs_;
    std::shared_ptr<InterfaceSource> interfaceSource_;
    std::optional<ReplyPorts> replyPorts_;
    bool closed_ = false;
    int handlersRunning_ = 0;  // handlers on the stack; more than one while a nested loop runs
};

// The program: titles the application, creates the window, runs the event loop until the window is
// closed. An error during start-up is shown in the error box. The exit code is always 0.
int RunApplication(TMainForm::Environment environment = {});

// A request to end the program (SIGTERM) or Ctrl+C in its terminal closes `window` as its close button
// does, so that the connection ends as it should and a recording of it says how. The watcher lives as
// long as that holds; null when the signals cannot be watched.
std::unique_ptr<InterruptWatcher> CloseOnRequestToEnd(QWidget& window);

// Arms or disarms a timer. Arming an armed timer changes nothing: its period is not restarted.
void SetTimerEnabled(QTimer* timer, bool enabled);

// The error box's text: a full stop is appended when the last byte sorts after ".".
std::string ErrorBoxText(std::string message);
