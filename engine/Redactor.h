#pragma once
// Takes a unit's identities out of what it sent, for recordings that leave the site: serial numbers, MAC
// addresses and unit names become placeholders, the same value always the same placeholder, so that a
// recording still shows which units were one and the same. Product names and addresses stay.

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class Redactor {
public:
    // A value to be replaced: where it lies in a text, and what replaces it.
    struct Replacement {
        std::size_t start = 0;
        std::size_t length = 0;
        std::string placeholder;
    };

    // The identities in `text`, replies of whole lines as a unit sends them ("SER:", "MAC:", and the name
    // in "UID:" answers), in order. Learns each new value's placeholder.
    std::vector<Replacement> Find(std::string_view text);

private:
    std::string Placeholder(std::map<std::string, std::string, std::less<>>& known, std::string_view value,
                            std::string_view kind);

    std::map<std::string, std::string, std::less<>> serials_;
    std::map<std::string, std::string, std::less<>> macs_;
    std::map<std::string, std::string, std::less<>> names_;
};
