#pragma once
// Which reader a reply goes to. A unit's reply does not say what it answers: it is routed by the command
// at the head of the queue, the one in flight.

#include <string>
#include <string_view>

enum class ReplyRoute { Download, Uid, Serial, Mac, Version, Acknowledgement };

// By the keyword of the command in flight, letter case aside: "DWN:" goes to the download's reader,
// the four queries to theirs, and any other command is completed by an acknowledgement.
ReplyRoute RouteReply(std::string_view commandInFlight);

// "ACK", "NAK" or "ERR": what completes a command that has no reader of its own.
bool IsAcknowledgement(std::string reply);

// What a unit says to "DWN:" and, after the last line, to the whole upload.
enum class DownloadAnswer { Ack, Nak, Err, Other };
DownloadAnswer ReadDownloadReply(std::string reply);
