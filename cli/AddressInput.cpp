/*
 * Gathers unit addresses from the argument list and, where "-" stands, from an input stream that
 * may go on delivering lines. The constructor takes what is already there without waiting; Follow
 * then hands over later lines in batches through OnBatch and reports the end once through OnEnded.
 * Both paths meet in Keep, so an address counts once whichever way it came.
 */
#include "cli/AddressInput.h"

#include <QSocketNotifier>

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "cli/CommandSupport.h"
#include "cli/UnitAddress.h"

AddressInput::AddressInput(const std::vector<std::string>& texts, std::FILE* in,
                           const TInterfaceList& interfaces, QObject* parent)
    : QObject(parent), interfaces_(interfaces) {
    // Errors in the arguments or in lines already waiting end construction with the first of them;
    // later ones travel in batches.
    Batch given;
    for (const std::string& text : texts) {
        if (text == "-") {
            if (fd_ >= 0) throw UsageError("'-' may stand only once among the addresses");
            fd_ = fileno(in);
            open_ = true;
            Batch waiting = ReadWaiting();
            given.errors.insert(given.errors.end(), waiting.errors.begin(), waiting.errors.end());
        } else {
            Keep(text, given);
        }
    }
    if (!given.errors.empty()) throw UsageError(given.errors.front());
    // An input that is still open may yet bring addresses, so an empty list is accepted then.
    if (addresses_.empty() && !open_)
        throw UsageError(fd_ >= 0 ? "no address on standard input" : "no address given");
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
    char chunk[16 * 1024];
    // A writer that never pauses must not keep the run from starting: the rest comes in the next batch.
    constexpr std::size_t kMostAtOnce = 1024 * 1024;
    while (open_ && bytes.size() < kMostAtOnce) {
        pollfd ready{fd_, POLLIN, 0};
        // A timeout of 0 keeps the read below from blocking.
        const int polled = ::poll(&ready, 1, 0);
        if (polled < 0 && errno == EINTR) continue;
        if (polled == 0) break;  // nothing more written yet
        const ssize_t got =
            polled > 0 && (ready.revents & POLLNVAL) == 0 ? ::read(fd_, chunk, sizeof chunk) : 0;
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            open_ = false;  // its end, or an input that cannot be read: nothing more will come
            break;
        }
        bytes.append(chunk, static_cast<std::size_t>(got));
    }
    partial_ += bytes;
    std::size_t at = 0;
    for (std::size_t end = partial_.find('\n'); end != std::string::npos; end = partial_.find('\n', at)) {
        Take(partial_.substr(at, end - at), batch);
        at = end + 1;
    }
    // An unfinished last line stays in partial_ until a later read completes it.
    partial_.erase(0, at);
    // At the end, a last line without a newline still counts.
    if (!open_) Take(std::exchange(partial_, {}), batch);
    return batch;
}

// Set the callbacks first: with the input already ended, OnEnded runs inside this call.
void AddressInput::Follow() {
    if (!open_) {
        if (OnEnded) OnEnded();
        return;
    }
    notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, [this] {
        const Batch batch = ReadWaiting();
        if ((!batch.addresses.empty() || !batch.errors.empty()) && OnBatch)
            OnBatch(batch.addresses, batch.errors);
        if (!open_) {
            // A descriptor at its end stays readable, so the notifier would keep firing.
            notifier_->setEnabled(false);
            if (OnEnded) OnEnded();
        }
    });
}

void AddressInput::Stop() {
    if (notifier_) notifier_->setEnabled(false);
    open_ = false;
}
