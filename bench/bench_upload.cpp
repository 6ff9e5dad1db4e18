// bench_upload: how fast, how lean and how responsive the firmware upload is.
//
// The uploading window runs in a child process of its own, so that its memory is measured alone and it
// shares no loop with the unit. Against a unit that reads as fast as it can, the upload of a generated
// 1,000,000-line Intel-HEX-like file is timed from the unit's "ACK:" to the last byte arriving, and
// compared with `nc -N` sending the same file to the same reader. Against a unit that reads 64 KiB/s, the
// uploader's memory is sampled while it lags and menu commands are posted to it mid-stream.
//
// Prints: upload_seconds, nc_seconds, upload_vs_nc_ratio, upload_peak_rss_over_file,
//         upload_lagging_rss_growth_kib, upload_menu_latency_ms.

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QEventLoop>
#include <QLabel>
#include <QProcess>
#include <QProgressBar>
#include <QTemporaryDir>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/MainForm.h"
#include "discovery/InterfaceList.h"
#include "app/Dialogs.h"
#include "sim/SimUnit.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kLines = 1'000'000;
constexpr int kRuns = 5;  // the best of each side counts: the machine is shared
constexpr auto kLaggingFor = 3s;
constexpr std::int64_t kSlowRate = 64 * 1024;

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// ---- Measuring the process itself ----

long StatusKib(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
    return -1;
}

// Sets VmHWM back to the present VmRSS, so that the peak measured next belongs to what follows.
bool ResetPeakRss() {
    return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5");
}

// ---- The uploading side (child process) ----

class BenchDialogs : public Dialogs {
public:
    explicit BenchDialogs(QString path) : path_(std::move(path)) {}
    std::optional<QString> OpenFile(QWidget*) override { return path_; }
    void Message(QWidget*, const QString&, const QString& text) override { messages.push_back(text); }
    void Error(QWidget*, const QString& text) override {
        std::fprintf(stderr, "bench_upload: error box: %s\n", qPrintable(text));
        std::exit(3);
    }
    std::vector<QString> messages;

private:
    QString path_;
};

class NoInterfaces : public InterfaceSource {
public:
    InterfaceQuery Query() override { return {}; }
};

// Runs the window's event loop until the condition holds or the time is up; the condition is polled every
// 2 ms, and the loop sleeps in between as the program's own would.
template <class Condition>
bool RunUntil(Condition condition, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(2ms);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (condition() || Clock::now() > deadline) loop.quit();
    });
    poll.start();
    if (!condition()) loop.exec();
    return condition();
}

struct Uploader {
    std::shared_ptr<BenchDialogs> dialogs;
    std::unique_ptr<TMainForm> form;

    Uploader(const QString& address, const QString& file)
        : dialogs(std::make_shared<BenchDialogs>(file)),
          form(std::make_unique<TMainForm>(
              TMainForm::Environment{dialogs, std::make_shared<NoInterfaces>()})) {
        form->ComboBox1->addItem(address);
        form->Connect2->setEnabled(true);
        form->Connect2->trigger();
        if (!RunUntil([&] { return form->CommandQueue->empty() && !form->VerLabel->text().isEmpty(); },
                      10s)) {
            std::fprintf(stderr, "bench_upload: the unit did not answer its queries\n");
            std::exit(3);
        }
    }
    ~Uploader() { form->close(); }
};

int UploadFast(const QString& address, const QString& file) {
    Uploader uploader(address, file);
    const long idle = StatusKib("VmRSS:");
    const bool reset = ResetPeakRss();
    uploader.form->UploadFile1->trigger();
    if (!RunUntil([&] { return !uploader.dialogs->messages.empty(); }, 120s)) return 3;
    std::printf("idle_kib %ld\npeak_kib %ld\npeak_reset %d\n", idle, StatusKib("VmHWM:"), reset ? 1 : 0);
    return 0;
}

int UploadSlow(const QString& address, const QString& file) {
    Uploader uploader(address, file);
    TMainForm& form = *uploader.form;
    // A menu command, posted from outside the window's thread as the user's click would arrive, and the
    // time until the window has run it.
    std::atomic<Clock::rep> postedAt{0};
    std::vector<double> latencies;
    QObject::connect(form.BootMode1, &QAction::triggered, &form, [&] {
        latencies.push_back(Seconds(Clock::now() - Clock::time_point(Clock::duration(postedAt.load()))) *
                            1000);
    });

    form.UploadFile1->trigger();
    if (!RunUntil([&] { return form.NetTimer->isActive(); }, 60s)) return 3;  // lagging: the unit is full
    std::atomic<bool> posting{true};
    std::thread poster([&] {
        while (posting) {
            std::this_thread::sleep_for(97ms);
            postedAt = Clock::now().time_since_epoch().count();
            QMetaObject::invokeMethod(form.BootMode1, &QAction::trigger, Qt::QueuedConnection);
        }
    });
    long low = StatusKib("VmRSS:"), high = low;
    const int firstLine = form.LineIndex;
    RunUntil(
        [&] {
            const long now = StatusKib("VmRSS:");
            low = std::min(low, now);
            high = std::max(high, now);
            return false;
        },
        kLaggingFor);
    posting = false;
    poster.join();
    const double worst = latencies.empty() ? -1 : *std::max_element(latencies.begin(), latencies.end());
    std::printf("growth_kib %ld\nlatency_ms %.2f\nmenus %zu\nlines %d\n", high - low, worst, latencies.size(),
                form.LineIndex - firstLine);
    return 0;
}

// ---- The unit side (this process) ----

std::string GenerateFile(const QString& path) {
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(kLines) * 45);
    std::mt19937 random(1);
    char line[64];
    for (int i = 0; i < kLines; ++i) {
        const unsigned address = static_cast<unsigned>(i * 16) & 0xFFFF;
        int n = std::snprintf(line, sizeof line, ":10%04X00", address);
        unsigned sum = 0x10 + (address >> 8) + (address & 0xFF);
        for (int b = 0; b < 16; ++b) {
            const unsigned byte = random() & 0xFF;
            sum += byte;
            n += std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), "%02X", byte);
        }
        std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), "%02X\r\n",
                      (0x100 - (sum & 0xFF)) & 0xFF);
        bytes += line;
    }
    std::ofstream(path.toStdString(), std::ios::binary) << bytes;
    return bytes;
}

in_addr FreshLoopback() {
    std::mt19937 random{std::random_device{}()};
    in_addr address{};
    address.s_addr = htonl((127u << 24) | ((random() & 0xFFFF) << 8) | (2 + random() % 250));
    return address;
}

int ListenOn(in_addr address) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(sim::SimUnit::kPort);
    where.sin_addr = address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 || listen(fd, 4) != 0) {
        std::perror("bench_upload: listen");
        std::exit(2);
    }
    return fd;
}

// A unit that reads as fast as it can, with blocking calls on a thread of its own. As a unit it answers
// the queries and "DWN:", then times the upload from its "ACK:" to the last byte; as a plain reader (for
// nc) from the connection's arrival to the last byte.
class FastReader {
public:
    FastReader(int listener, std::size_t expected, bool unit) {
        thread_ = std::thread([=, this] { elapsed_ = Run(listener, expected, unit); });
    }
    double Wait() {
        thread_.join();
        return elapsed_;
    }

private:
    static double Run(int listener, std::size_t expected, bool unit) {
        const int fd = accept(listener, nullptr, nullptr);
        std::vector<char> buffer(256 * 1024);
        std::string lines;
        auto start = Clock::now();
        std::size_t received = 0;
        bool streaming = !unit;
        while (received < expected) {
            const ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
            if (got <= 0) break;
            if (streaming) {
                received += static_cast<std::size_t>(got);
                continue;
            }
            lines.append(buffer.data(), static_cast<std::size_t>(got));
            std::size_t end;
            while (!streaming && (end = lines.find("\r\n")) != std::string::npos) {
                const std::string command = lines.substr(0, end);
                lines.erase(0, end + 2);
                std::string reply = command.substr(0, command.find(':')) + ":x,y,z\r\n";
                if (command == "DWN:") {
                    reply = "ACK:\r\n";
                    streaming = true;
                    start = Clock::now();
                    received = lines.size();
                }
                send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
            }
        }
        const double elapsed = Seconds(Clock::now() - start);
        if (received != expected) {
            std::fprintf(stderr, "bench_upload: %zu of %zu bytes arrived\n", received, expected);
            std::exit(4);
        }
        if (unit) send(fd, "ACK:\r\n", 6, MSG_NOSIGNAL);
        while (recv(fd, buffer.data(), buffer.size(), 0) > 0) {
        }
        close(fd);
        return elapsed;
    }

    std::thread thread_;
    double elapsed_ = 0;
};

// Runs this program in one of its uploading roles and returns its `key value` lines.
std::map<std::string, double> RunUploader(const char* role, const QString& address, const QString& file) {
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(role), address, file});
    std::map<std::string, double> results;
    if (!child.waitForFinished(300'000) || child.exitCode() != 0) {
        std::fprintf(stderr, "bench_upload: %s failed\n", role);
        std::exit(5);
    }
    for (const QByteArray& line : child.readAllStandardOutput().split('\n')) {
        const auto parts = line.split(' ');
        if (parts.size() == 2) results[parts[0].toStdString()] = parts[1].toDouble();
    }
    return results;
}

int Bench() {
    QTemporaryDir folder;
    const QString file = folder.filePath(QStringLiteral("firmware.hex"));
    const std::size_t size = GenerateFile(file).size();
    const in_addr address = FreshLoopback();
    const QString addressText = QString::fromLatin1(inet_ntoa(address));
    const int listener = ListenOn(address);

    double upload = 1e9, nc = 1e9, peak = 1e9;
    for (int run = 0; run < kRuns; ++run) {
        FastReader unit(listener, size, true);
        const auto memory = RunUploader("--upload", addressText, file);
        upload = std::min(upload, unit.Wait());
        peak = std::min(peak,
                        (memory.at("peak_kib") - memory.at("idle_kib")) * 1024 / static_cast<double>(size));

        FastReader reader(listener, size, false);
        const QString command =
            QStringLiteral("exec nc -N %1 %2 < '%3'").arg(addressText).arg(sim::SimUnit::kPort).arg(file);
        if (QProcess::execute(QStringLiteral("sh"), {QStringLiteral("-c"), command}) != 0) {
            std::fprintf(stderr, "bench_upload: nc failed (is netcat-openbsd installed?)\n");
            return 1;
        }
        nc = std::min(nc, reader.Wait());
    }
    close(listener);
    std::printf("upload_file_mib: %.1f\n", static_cast<double>(size) / (1 << 20));
    std::printf("upload_seconds: %.3f\nnc_seconds: %.3f\n", upload, nc);
    std::printf("upload_vs_nc_ratio: %.2f\n", upload / nc);
    std::printf("upload_peak_rss_over_file: %.2f\n", peak);
    std::fflush(stdout);

    // A unit that reads 64 KiB/s: the simulated one, on this process's loop.
    sim::SimUnit slowUnit(QHostAddress(QString::fromLatin1(inet_ntoa(FreshLoopback()))));
    slowUnit.upload.readRate = kSlowRate;
    if (!slowUnit.Listen()) return 1;
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--upload-slow"), slowUnit.Address().toString(), file});
    QEventLoop loop;
    QObject::connect(&child, &QProcess::finished, &loop, &QEventLoop::quit);
    loop.exec();
    std::map<std::string, double> lagging;
    for (const QByteArray& line : child.readAllStandardOutput().split('\n')) {
        const auto parts = line.split(' ');
        if (parts.size() == 2) lagging[parts[0].toStdString()] = parts[1].toDouble();
    }
    if (child.exitCode() != 0 || !lagging.count("latency_ms")) return 1;
    std::printf("upload_lagging_rss_growth_kib: %.0f\n", lagging.at("growth_kib"));
    std::printf("upload_menu_latency_ms: %.1f\n", lagging.at("latency_ms"));
    return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc == 4) {
        if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
        if (!std::getenv("XDG_RUNTIME_DIR")) {
            // A private runtime folder, so Qt neither complains nor writes into a shared one.
            std::string folder = "/tmp/varnel-bench-runtime-XXXXXX";
            if (mkdtemp(folder.data())) setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
        }
        QApplication app(argc, argv);
        const QString address = QString::fromLocal8Bit(argv[2]);
        const QString file = QString::fromLocal8Bit(argv[3]);
        if (std::string(argv[1]) == "--upload") return UploadFast(address, file);
        if (std::string(argv[1]) == "--upload-slow") return UploadSlow(address, file);
        return 2;
    }
    QCoreApplication app(argc, argv);
    return Bench();
}
