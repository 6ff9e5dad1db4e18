#pragma once
// `--verbose`: every line sent to a unit and every chunk received from one, with the unit's address and
// the time since the program started, on standard error. Control bytes are written as escapes, so a
// transcript shows exactly what crossed the wire, line ends included.

#include <QElapsedTimer>

#include <cstdio>
#include <string>
#include <string_view>

class Transcript {
public:
    explicit Transcript(std::FILE* out = stderr);

    void Sent(const std::string& address, std::string_view text);
    void Received(const std::string& address, std::string_view chunk);
    void Note(const std::string& address, std::string_view what);

    // Bytes as a transcript shows them: printable ASCII as it is, "\r", "\n", "\t", "\\" and "\xNN".
    static std::string Escaped(std::string_view bytes);

private:
    void Write(const std::string& address, const char* direction, std::string_view text);

    std::FILE* out_;
    QElapsedTimer clock_;
};
