#pragma once
// The units' addresses of a run: those on the command line and, for a single "-", those on standard
// input, one per line (the first field of a tab-separated line, blanks around it and blank lines left
// out). Each address is kept once, in the order first given.
//
// Standard input is not waited for to its end: what it holds when the run starts is read at once, and
// checked whole with the command line, so a list given at once that holds a bad line is refused before
// any unit is contacted; what comes later arrives in batches, each as it is written (`discover` feeding
// `upload` as units answer).

#include <QObject>

#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/InputReader.h"

class TInterfaceList;

class AddressInput : public QObject {
public:
    // Throws UsageError for a bad address among the texts or in what standard input holds already, for
    // "-" given twice, and for no address at all once standard input has ended.
    AddressInput(const std::vector<std::string>& texts, std::FILE* in, const TInterfaceList& interfaces,
                 QObject* parent = nullptr);
    ~AddressInput() override;

    // Every address kept so far, in order.
    const std::vector<std::string>& Addresses() const { return addresses_; }
    // Standard input is still to be read.
    bool Open() const { return open_; }

    // Reads standard input on as it is written, until its end or Stop(). Each batch: the new addresses
    // it held and the errors of its bad lines, each in one line. Then OnEnded once.
    void Follow();
    void Stop();
    std::function<void(const std::vector<std::string>& addresses, const std::vector<std::string>& errors)>
        OnBatch;
    std::function<void()> OnEnded;

private:
    struct Batch {
        std::vector<std::string> addresses;
        std::vector<std::string> errors;
    };
    // Reads what standard input holds now, without waiting; its complete lines (all of it at its end).
    Batch ReadWaiting();
    void Take(const std::string& text, Batch& batch);
    void Keep(std::string address, Batch& batch);

    const TInterfaceList& interfaces_;
    std::unique_ptr<InputReader> input_;  // standard input, when "-" stands among the addresses
    bool open_ = false;
    std::string partial_;  // a line whose end has not come yet
    std::vector<std::string> addresses_;
    std::set<std::string> seen_;
};
