// The reply dispatch on any chunk a unit may send, with each kind of command in flight: the rules the
// window and the command-line program share (the chunk test, the routing by the command in flight, the
// acknowledgements that count, the readers of the four details and of the download's answers), checked
// against the routing table stated another way. No window and no socket: these rules know neither.
// Input: byte 0 picks the command in flight (low four bits) and boot mode (bit 4); the rest is the chunk.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/FuzzApplication.h"
#include "protocol/ReplyRouting.h"
#include "protocol/ReplyText.h"
#include "protocol/UnitDetails.h"

using fuzzsupport::Check;

namespace {

// Every command the dispatch routes differently, in the letter cases the queue may hold.
constexpr std::array<std::string_view, 10> kHeads = {
    "UID:?", "UID:", "SER:", "MAC:", "VER:", "DWN:", "uid:?", "ser:", "NOP:", ""};

std::string Upper(std::string_view text) {
    std::string upper(text);
    for (char& ch : upper)
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    return upper;
}

bool IsPieceOf(const std::string& piece, const std::string& chunk) {
    return chunk.find(piece) != std::string::npos;
}

std::string WithoutColons(std::string text) {
    std::erase(text, ':');
    return text;
}

// Whether the reader the route names accepts the chunk; every value it reads must be a piece of it.
bool Accepts(ReplyRoute route, const std::string& chunk, bool bootMode) {
    switch (route) {
        case ReplyRoute::Uid: {
            const auto answer = ReadUidReply(chunk);
            if (answer)
                Check(IsPieceOf(answer->product, chunk) && IsPieceOf(answer->name, chunk), "UID values");
            return answer.has_value();
        }
        case ReplyRoute::Serial: {
            const auto serial = ReadSerialReply(chunk);
            if (serial) Check(IsPieceOf(*serial, chunk), "the serial number is a piece of the chunk");
            return serial.has_value();
        }
        case ReplyRoute::Version: {
            const auto version = ReadVersionReply(chunk, bootMode);
            if (version) Check(IsPieceOf(*version, chunk), "the version is a piece of the chunk");
            return version.has_value();
        }
        case ReplyRoute::Mac: {
            const auto mac = ReadMacReply(chunk);
            if (mac) {
                Check(mac->size() >= 5, "the MAC text has its five colons");
                Check(IsPieceOf(WithoutColons(*mac), WithoutColons(chunk)), "the MAC comes from the chunk");
            }
            return mac.has_value();
        }
        case ReplyRoute::Download:
            return ReadDownloadReply(chunk) != DownloadAnswer::Other;
        case ReplyRoute::Acknowledgement:
            return IsAcknowledgement(chunk);
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::string_view head = kHeads[(data[0] & 0x0F) % kHeads.size()];
    const bool bootMode = (data[0] & 0x10) != 0;
    const std::string chunk(reinterpret_cast<const char*>(data + 1), size - 1);

    const auto colon = chunk.find(':');
    const std::string replyKeyword = colon != std::string::npos ? chunk.substr(0, colon) : std::string();
    const std::string headKeyword = Upper(head.substr(0, head.find(':')));
    const bool isReply = chunk.find('\r') != std::string::npos;
    Check(IsReplyChunk(chunk) == isReply, "a chunk is a reply exactly when it holds a CR");

    const ReplyRoute route = RouteReply(head);
    const bool routed =
        headKeyword == "UID" || headKeyword == "SER" || headKeyword == "MAC" || headKeyword == "VER";
    const bool expected = headKeyword == "DWN"
                              ? replyKeyword == "ACK" || replyKeyword == "NAK" || replyKeyword == "ERR"
                          : routed ? colon != std::string::npos && replyKeyword == headKeyword
                                   : replyKeyword == "ACK" || replyKeyword == "NAK" || replyKeyword == "ERR";
    Check(Accepts(route, chunk, bootMode) == expected, "accepted exactly as the routing table says");
    return 0;
}
