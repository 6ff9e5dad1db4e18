// The reply dispatch that the window and the command-line program share, on any chunk a unit may send,
// with each kind of command in flight, sent or not yet, under either rule for early replies: checked
// against the routing table stated another way. No window and no socket: the dispatch knows neither.
// Input: byte 0 picks the command in flight (low four bits), boot mode (0x10), a head not yet sent (0x20),
// the rule that drops early replies (0x40) and nothing in flight (0x80); the rest is the chunk.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/FuzzApplication.h"
#include "protocol/ReplyRouting.h"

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

bool IsPieceOf(const std::optional<std::string>& piece, const std::string& chunk) {
    return piece && chunk.find(*piece) != std::string::npos;
}

std::string WithoutColons(std::string text) {
    std::erase(text, ':');
    return text;
}

int ValuesSet(const DetailValues& d) {
    return int(d.product.has_value()) + int(d.serial.has_value()) + int(d.firmware.has_value()) +
           int(d.mac.has_value()) + int(d.name.has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::string_view command = kHeads[(data[0] & 0x0F) % kHeads.size()];
    const bool bootMode = (data[0] & 0x10) != 0;
    const bool sent = (data[0] & 0x20) == 0;
    const EarlyReplies rule = (data[0] & 0x40) != 0 ? EarlyReplies::Dropped : EarlyReplies::TakenByTheHead;
    std::optional<CommandInFlight> head;
    if ((data[0] & 0x80) == 0) head = CommandInFlight{command, sent};
    const std::string chunk(reinterpret_cast<const char*>(data + 1), size - 1);

    const DispatchedReply reply = DispatchReply(head, chunk, bootMode, rule);

    const auto colon = chunk.find(':');
    const std::string keyword = colon != std::string::npos ? chunk.substr(0, colon) : std::string();
    const std::string headKeyword = Upper(command.substr(0, command.find(':')));
    const bool acknowledgement = keyword == "ACK" || keyword == "NAK" || keyword == "ERR";
    const bool query = headKeyword == "UID" || headKeyword == "SER" || headKeyword == "MAC" || headKeyword == "VER";

    if (chunk.find('\r') == std::string::npos) {
        Check(reply.fate == ReplyFate::NoReply, "a chunk without CR is no reply");
    } else if (!head) {
        Check(reply.fate == ReplyFate::NothingInFlight, "with nothing in flight nothing is answered");
    } else if (!sent && rule == EarlyReplies::Dropped) {
        Check(reply.fate == ReplyFate::Early, "an early reply is dropped under that rule");
    } else {
        const bool expected = query ? colon != std::string::npos && keyword == headKeyword : acknowledgement;
        Check(reply.Accepted() == expected, "accepted exactly as the routing table says");
        Check(reply.fate == (expected ? ReplyFate::Accepted : ReplyFate::NotAccepted), "refused as not accepted");
    }
    if (!reply.Accepted()) {
        Check(ValuesSet(reply.details) == 0 && reply.answer == DownloadAnswer::Other, "a refused reply carries nothing");
        return 0;
    }

    const DetailValues& d = reply.details;
    if (headKeyword == "DWN") {
        Check(reply.route == ReplyRoute::Download && ValuesSet(d) == 0, "the download's reply carries no detail");
        Check(reply.answer == (keyword == "ACK"   ? DownloadAnswer::Ack
                               : keyword == "NAK" ? DownloadAnswer::Nak
                                                  : DownloadAnswer::Err),
              "the download's answer is the reply's keyword");
    } else if (headKeyword == "UID") {
        Check(ValuesSet(d) == 2 && IsPieceOf(d.product, chunk) && IsPieceOf(d.name, chunk), "UID values");
    } else if (headKeyword == "SER") {
        Check(ValuesSet(d) == 1 && IsPieceOf(d.serial, chunk), "the serial number is a piece of the chunk");
    } else if (headKeyword == "VER") {
        Check(ValuesSet(d) == 1 && IsPieceOf(d.firmware, chunk), "the version is a piece of the chunk");
    } else if (headKeyword == "MAC") {
        Check(ValuesSet(d) == 1 && d.mac && d.mac->size() >= 5, "the MAC text has its five colons");
        Check(WithoutColons(chunk).find(WithoutColons(*d.mac)) != std::string::npos, "the MAC comes from the chunk");
    } else {
        Check(reply.route == ReplyRoute::Acknowledgement && ValuesSet(d) == 0, "an acknowledgement carries nothing");
    }
    return 0;
}
