#include "cli/AddressInput.h"

#include <utility>

#include "cli/CommandSupport.h"
#include "cli/UnitAddress.h"

AddressInput::AddressInput(const std::vector<std::string>& texts, std::FILE* in,
                           const TInterfaceList& interfaces, QObject* parent)
    : QObject(parent), interfaces_(interfaces) {
    Batch given;
    for (const std::string& text : texts) {
        if (text == "-") {
            if (input_) throw UsageError("'-' may stand only once among the addresses");
            input_ = std::make_unique<InputReader>(in);
            open_ = true;
            Batch waiting = ReadWaiting();
            given.errors.insert(given.errors.end(), waiting.errors.begin(), waiting.errors.end());
        } else {
            Keep(text, given);
        }
    }
    if (!given.errors.empty()) throw UsageError(given.errors.front());
    if (addresses_.empty() && !open_)
        throw UsageError(input_ ? "no address on standard input" : "no address given");
}

AddressInput::~AddressInput() = default;

void AddressInput::Keep(std::string text, Batch& batch) {
    try {
        std::string address = UnitAddress(text, interfaces_);
        // Duplicates are judged by what UnitAddress returns, not by the text typed, and are
        // dropped without an error.
        if (seen_.insert(address).second) {
            addresses_.push_back(address);
            batch.addresses.push_back(std::move(address));
        }
    } catch (const UsageError& error) {
        batch.errors.emplace_back(error.what());
    }
}

void AddressInput::Take(const std::string& text, Batch& batch) {
    std::string line = text;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Blanks around the address are the way people write lists; inside the field they are not.
    const std::string first = line.substr(0, line.find('\t'));
    const std::size_t begin = first.find_first_not_of(' ');
    if (begin == std::string::npos) return;
    Keep(first.substr(begin, first.find_last_not_of(' ') + 1 - begin), batch);
}

AddressInput::Batch AddressInput::ReadWaiting() {
    Batch batch;
    std::string bytes;
    // A writer that never pauses must not keep the run from starting: the rest comes in the next batch.
    constexpr std::size_t kMostAtOnce = 1024 * 1024;
    if (open_) open_ = input_->ReadWaiting(bytes, kMostAtOnce);
    partial_ += bytes;
    std::size_t at = 0;
    for (std::size_t end = partial_.find('\n'); end != std::string::npos; end = partial_.find('\n', at)) {
        Take(partial_.substr(at, end - at), batch);
        at = end + 1;
    }
    partial_.erase(0, at);
    if (!open_) Take(std::exchange(partial_, {}), batch);
    return batch;
}

void AddressInput::Follow() {
    if (!open_) {
        if (OnEnded) OnEnded();
        return;
    }
    input_->Watch([this] {
        const Batch batch = ReadWaiting();
        if ((!batch.addresses.empty() || !batch.errors.empty()) && OnBatch)
            OnBatch(batch.addresses, batch.errors);
        if (!open_) {
            input_->Stop();
            if (OnEnded) OnEnded();
        }
    });
}

void AddressInput::Stop() {
    if (input_) input_->Stop();
    open_ = false;
}
