/*
 * Decides what a received chunk means by looking at the command in flight first and at the chunk
 * second. DispatchReply sorts out chunks without a CR, chunks that come with nothing in flight
 * and, where the rule says so, early ones. For the rest RouteReply picks a route from the
 * command's keyword, and Read hands the chunk to that route's reader, whose verdict becomes the
 * reply's fate.
 */
#include "protocol/ReplyRouting.h"

#include <utility>

#include "protocol/ReplyText.h"
#include "protocol/UnitDetails.h"

namespace {

// Read in both directions: keyword to answer in ReadDownloadReply, answer to keyword in
// AnswerKeyword. Other has no row, so it is what an unlisted word falls back to.
constexpr std::pair<DownloadAnswer, std::string_view> kAnswerKeywords[] = {
    {DownloadAnswer::Ack, "ACK"}, {DownloadAnswer::Nak, "NAK"}, {DownloadAnswer::Err, "ERR"}};

// Commands are plain ASCII; a-z to A-Z is all the upper-casing they need, whatever the locale.
std::string UpperCased(std::string_view text) {
    std::string upper(text);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return upper;
}

// Reads `chunk` with the reader of `route`; false when that reader refuses it.
bool Read(ReplyRoute route, const std::string& chunk, bool bootMode, DispatchedReply& reply) {
    switch (route) {
        case ReplyRoute::Uid: {
            auto uid = ReadUidReply(chunk);
            if (!uid) return false;
            reply.details.product = std::move(uid->product);
            reply.details.name = std::move(uid->name);
            return true;
        }
        case ReplyRoute::Serial:
            reply.details.serial = ReadSerialReply(chunk);
            return reply.details.serial.has_value();
        case ReplyRoute::Mac:
            reply.details.mac = ReadMacReply(chunk);
            return reply.details.mac.has_value();
        case ReplyRoute::Version:
            reply.details.firmware = ReadVersionReply(chunk, bootMode);
            return reply.details.firmware.has_value();
        case ReplyRoute::Download:
            reply.answer = ReadDownloadReply(chunk);
            return reply.answer != DownloadAnswer::Other;
        case ReplyRoute::Acknowledgement:
            return IsAcknowledgement(chunk);
    }
    return false;
}

}  // namespace

ReplyRoute RouteReply(std::string_view commandInFlight) {
    // A copy, because TakeKeyword cuts its argument. A command without a colon yields an empty
    // keyword and so ends on the acknowledgement route.
    std::string head = UpperCased(commandInFlight);
    const std::string keyword = TakeKeyword(head);
    if (keyword == "DWN") return ReplyRoute::Download;
    if (keyword == "UID") return ReplyRoute::Uid;
    if (keyword == "SER") return ReplyRoute::Serial;
    if (keyword == "MAC") return ReplyRoute::Mac;
    if (keyword == "VER") return ReplyRoute::Version;
    return ReplyRoute::Acknowledgement;
}

bool IsAcknowledgement(std::string reply) {
    return ReadDownloadReply(std::move(reply)) != DownloadAnswer::Other;
}

DownloadAnswer ReadDownloadReply(std::string reply) {
    // The colon is required: "ACK:\r\n" gives Ack, while "ACK\r\n" has no keyword and gives Other.
    const std::string keyword = TakeKeyword(reply);
    for (const auto& [answer, word] : kAnswerKeywords)
        if (keyword == word) return answer;
    return DownloadAnswer::Other;
}

std::string_view AnswerKeyword(DownloadAnswer answer) {
    for (const auto& [known, word] : kAnswerKeywords)
        if (known == answer) return word;
    return {};
}

DispatchedReply DispatchReply(const std::optional<CommandInFlight>& head, const std::string& chunk, bool bootMode,
                              EarlyReplies earlyReplies) {
    DispatchedReply reply;
    if (!IsReplyChunk(chunk)) return reply;
    if (!head) {
        reply.fate = ReplyFate::NothingInFlight;
        return reply;
    }
    reply.route = RouteReply(head->text);
    // The route is already filled in at this point, so an early chunk still tells which reader it
    // would have gone to.
    if (!head->sent && earlyReplies == EarlyReplies::Dropped) {
        reply.fate = ReplyFate::Early;
        return reply;
    }
    reply.fate = Read(reply.route, chunk, bootMode, reply) ? ReplyFate::Accepted : ReplyFate::NotAccepted;
    return reply;
}
