#pragma once
// How one unit's session behaves: the same for every unit of a run.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "protocol/Commands.h"

class FirmwareLines;
class SharedBytes;

struct SessionSettings {
    bool bootMode = false;
    // Connecting and each reply: each waits at most this long.
    std::chrono::milliseconds timeout{5000};
    // A unit whose side acknowledges no byte of the stream for this long has stalled...
    std::chrono::milliseconds stallTimeout{30000};
    // ...unless it has been reading slowly through a small buffer, which keeps a healthy unit's window
    // shut for up to buffer ÷ rate at a time: then the limit grows with that time, up to this (see
    // StallLimit). At or below stallTimeout: stallTimeout is a fixed limit.
    std::chrono::milliseconds longestStall{110000};
    // The unit's answer after the last line: it writes its flash meanwhile.
    std::chrono::milliseconds finalTimeout{120000};
    // Null: read the details only. Otherwise the lines to send after "DWN:", shared by every session.
    const FirmwareLines* firmware = nullptr;
    // The same lines as they go on the wire (WireImageOf), made once for every session of a run so that
    // the connections send them without copies of their own; null: a session makes its own.
    std::shared_ptr<const SharedBytes> wire;
    // A unit whose firmware version (the shown value) equals this text is left alone.
    std::optional<std::string> skipVersion;
    // A unit whose product name is not this text is left alone.
    std::optional<std::string> product;
    // With expectVersion: a unit on a newer version than that is updated all the same.
    bool allowDowngrade = false;
    // With firmware: read the details and decide, but send no "DWN:" (WouldUpdate instead).
    bool dryRun = false;
    // With firmware: after the final ACK the unit is verified: it must come back from its restart (same MAC)
    // reporting this version within verifyTimeout, counted from that ACK. Unset: the ACK is the end.
    std::optional<std::string> expectVersion;
    std::chrono::milliseconds verifyTimeout{300000};
    // The pause before the first look after the ACK; later ones a tenth of the wait so far, at least this
    // and at most the longest (see Verifier::Pause).
    std::chrono::milliseconds verifyFirstPause{1000};
    std::chrono::milliseconds verifyLongestPause{5000};
    // A unit gone from its old address is looked for on that address's network by discovery: one query
    // per interface at most this often, for the whole run.
    std::chrono::milliseconds searchInterval{10000};

    // The pace of the conversation; tests shorten them, a run keeps these.
    // A command leaves no sooner than this after the reply that let it go, and the first this long
    // after the connection was made.
    std::chrono::milliseconds commandInterval{kCommandInterval};
    // The stream is offered again this long after the connection refused it.
    std::chrono::milliseconds streamRetryInterval{kStreamRetryInterval};
    // Once every line went out, it is looked at what the unit has taken since: halfway through the time
    // the rest takes at the unit's pace so far (at most a tenth of a second apart), never more often
    // than this.
    std::chrono::milliseconds deliveryCheck{20};
    // What the unit takes within this span counts as one intake, as a buffer's worth taken when its
    // window reopens comes in a burst.
    std::chrono::milliseconds intakeSpan{1000};
};
