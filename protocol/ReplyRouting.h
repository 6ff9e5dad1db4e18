#pragma once
// The reply dispatch: what a chunk a unit sent means to the command in flight. A unit's reply does not say
// what it answers: it is routed by the command in flight, read by that command's reader, and yields the
// detail values it carries or the download's answer. The window and varnel both dispatch through here and
// differ only in what they do with the result.

#include <optional>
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
// The keyword that says `answer`: "ACK", "NAK" or "ERR"; empty for Other.
std::string_view AnswerKeyword(DownloadAnswer answer);

// The details a reply carries, as received: nothing trimmed, nothing cut at a line end (a value's last
// field runs to the end of the chunk). A reply carries only the values of its own query; the rest stay unset.
struct DetailValues {
    std::optional<std::string> product;
    std::optional<std::string> serial;
    std::optional<std::string> firmware;
    std::optional<std::string> mac;  // formatted with colons
    std::optional<std::string> name;
};

// The command at the head of the conversation, and whether it has left yet.
struct CommandInFlight {
    std::string_view text;
    bool sent = true;
};

// A chunk that comes while the head has not left yet: before the first command of a connection, or in
// the pause between a reply and the next command.
enum class EarlyReplies {
    // The head counts as in flight from the moment it heads the queue: the chunk is read by its reader,
    // and a reply it accepts completes the head without its ever being sent. The window's rule: a unit that
    // speaks first has its greeting taken for the answer to whatever heads the queue.
    TakenByTheHead,
    // Nothing was asked, so nothing is answered: the chunk is dropped. varnel's rule: what it reports of a
    // unit must be the unit's answer to a question it asked, and a stream must never start on an "ACK" that
    // came before the unit was sent "DWN:" (a greeting, or a late answer to a command of an earlier run).
    Dropped,
};

enum class ReplyFate {
    NoReply,          // no CR in the chunk: no reply at all, and its bytes are not kept for the next chunk
    NothingInFlight,  // nothing was asked
    Early,            // the head has not left yet, and the rule drops such a chunk
    NotAccepted,      // the head's reader refused it: the head stays in flight
    Accepted,         // the head's reader took it
};

struct DispatchedReply {
    ReplyFate fate = ReplyFate::NoReply;
    ReplyRoute route = ReplyRoute::Acknowledgement;
    // Accepted on a query's route: its values. Accepted on the acknowledgement route: the head is done.
    DetailValues details;
    // Accepted on the download's route: "ACK", "NAK" or "ERR" (any other reply is not accepted there).
    // What it means depends on where the upload stands, which is the front end's affair.
    DownloadAnswer answer = DownloadAnswer::Other;

    bool Accepted() const { return fate == ReplyFate::Accepted; }
};

// Dispatches one received chunk, whole (it may hold several lines and several replies: only its first
// keyword counts), against `head`, the command in flight or nothing. `bootMode` picks the version's field.
DispatchedReply DispatchReply(const std::optional<CommandInFlight>& head, const std::string& chunk, bool bootMode,
                              EarlyReplies earlyReplies);
