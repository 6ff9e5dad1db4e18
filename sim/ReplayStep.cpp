#include "sim/ReplayStep.h"

#include <cstdio>

namespace sim {

std::string Quoted(const std::string& bytes) {
    std::string text = "\"";
    for (const char c : bytes) {
        if (c == '\r') {
            text += "\\r";
        } else if (c == '\n') {
            text += "\\n";
        } else if (c == '"' || c == '\\') {
            text += '\\';
            text += c;
        } else if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(c));
            text += escaped;
        } else {
            text += c;
        }
    }
    return text + "\"";
}

std::string ReplayStep::Describe() const {
    switch (kind) {
        case Kind::Send:
            return Quoted(bytes);
        case Kind::Receive:
            return "to send " + Quoted(bytes);
        case Kind::StreamStart:
            return "a stream of " + std::to_string(lines) + " lines, " + std::to_string(count) +
                   " bytes, sha256 " + sha256;
        case Kind::Stream:
            return "the unit to have taken " + std::to_string(lines) + " lines, " + std::to_string(count) +
                   " bytes of the stream";
        case Kind::End:
            return std::string(reset ? "a reset" : "an orderly close") + " by the " +
                   (byHost ? "host" : "unit");
        case Kind::Connected:
            return "a connection";
        case Kind::Open:
            return "an attempt to connect";
        case Kind::Intake:
            return "to have taken " + std::to_string(count) + " bytes of the stream";
        case Kind::Discovery:
            return "the discovery query " + Quoted(query) + ", to answer " + Quoted(bytes);
        case Kind::Header:
            break;
    }
    return "the recording's start";
}

}  // namespace sim
