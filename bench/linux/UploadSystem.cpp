#include "bench/UploadSystem.h"

#include <QProcess>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

long StatusKib(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
    return -1;
}

}  // namespace

long bench::ResidentKib() {
    return StatusKib("VmRSS:");
}

long bench::PeakResidentKib() {
    return StatusKib("VmHWM:");
}

// Sets VmHWM back to the present VmRSS.
bool bench::ResetPeakResident() {
    return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5");
}

bench::Socket bench::Listen(std::uint32_t address, std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    where.sin_addr.s_addr = htonl(address);
    if (bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 || listen(fd, 4) != 0) {
        std::perror("bench_upload: listen");
        std::exit(2);
    }
    return fd;
}

bench::Socket bench::Accept(Socket listener) {
    return accept(static_cast<int>(listener), nullptr, nullptr);
}

long bench::Receive(Socket socket, char* buffer, std::size_t size) {
    return recv(static_cast<int>(socket), buffer, size, 0);
}

void bench::Send(Socket socket, std::string_view bytes) {
    send(static_cast<int>(socket), bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

void bench::Close(Socket socket) {
    close(static_cast<int>(socket));
}

bool bench::SendWithNc(const QString& address, std::uint16_t port, const QString& file) {
    const QString command = QStringLiteral("exec nc -N %1 %2 < '%3'").arg(address).arg(port).arg(file);
    if (QProcess::execute(QStringLiteral("sh"), {QStringLiteral("-c"), command}) == 0) return true;
    std::fprintf(stderr, "bench_upload: nc failed (is netcat-openbsd installed?)\n");
    return false;
}

std::vector<const char*> bench::OutsideEndings() {
    return {"sigterm"};
}

void bench::EndFromOutside(const char*, std::int64_t process) {
    ::kill(static_cast<pid_t>(process), SIGTERM);
}
