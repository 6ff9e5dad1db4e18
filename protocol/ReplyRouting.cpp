#include "protocol/ReplyRouting.h"

#include "protocol/ReplyText.h"

namespace {

// Commands are plain ASCII; a-z to A-Z is all the upper-casing they need, whatever the locale.
std::string UpperCased(std::string_view text) {
    std::string upper(text);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return upper;
}

}  // namespace

ReplyRoute RouteReply(std::string_view commandInFlight) {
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
    const std::string keyword = TakeKeyword(reply);
    return keyword == "ACK" || keyword == "NAK" || keyword == "ERR";
}

DownloadAnswer ReadDownloadReply(std::string reply) {
    const std::string keyword = TakeKeyword(reply);
    if (keyword == "ACK") return DownloadAnswer::Ack;
    if (keyword == "NAK") return DownloadAnswer::Nak;
    if (keyword == "ERR") return DownloadAnswer::Err;
    return DownloadAnswer::Other;
}
