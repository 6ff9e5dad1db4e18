#pragma once
// Takes a unit's identities out of a recording that is to leave the site: its serial number, MAC address
// and unit name become placeholders, the same value always the same placeholder, so that a recording
// still shows which units were one and the same. The values are learned from the units' own answers
// ("SER:", "MAC:", the name of a "UID:" answer, at any line end), and then found wherever they stand: in
// banners and stray text as well as in answers, in what was sent to a unit, and a MAC in any of its usual
// spellings. Product names and addresses stay.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

class Redactor {
public:
    enum class Kind : std::uint8_t { None = 0, Serial = 1, Mac = 2, Name = 4 };

    // A value to be replaced: where it lies in a text, and what replaces it.
    struct Replacement {
        std::size_t start = 0;
        std::size_t length = 0;
        std::string placeholder;
    };

    // Learns the identity a reply line holds (without its line end); says which kind it was.
    Kind Learn(std::string_view line);

    // Every identity in `text`, in order and not overlapping: each known value wherever it stands, and
    // the value of an answer line even when it is too short to be looked for anywhere else.
    std::vector<Replacement> Find(std::string_view text) const;

    // Applies Find to `text`.
    std::string Redacted(std::string_view text) const;

private:
    std::string PlaceholderOf(std::map<std::string, std::string, std::less<>>& known, std::string_view value,
                              Kind kind);
    void FindExact(std::string_view text, std::vector<Replacement>& found) const;
    void FindMacs(std::string_view text, std::vector<Replacement>& found) const;
    void FindAnswerValues(std::string_view text, std::vector<Replacement>& found) const;

    std::map<std::string, std::string, std::less<>> serials_;
    std::map<std::string, std::string, std::less<>> names_;
    // Keyed by the twelve hex digits, upper case; the placeholder likewise.
    std::map<std::string, std::string, std::less<>> macs_;
    // A MAC answer that is not twelve hex digits is kept as text.
    std::map<std::string, std::string, std::less<>> otherMacs_;
};

inline Redactor::Kind operator|(Redactor::Kind a, Redactor::Kind b) {
    return static_cast<Redactor::Kind>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}
