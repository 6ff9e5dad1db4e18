#pragma once
// A stream the program is given, standard input say, read as it is written: what it holds now is taken
// without waiting, and the event loop is told when more has come. It may be a file, a pipe or a terminal.

#include <QObject>

#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

class InputReader : public QObject {
public:
    explicit InputReader(std::FILE* stream, QObject* parent = nullptr);
    ~InputReader() override;

    // Appends to `bytes` what has been written and not yet taken, up to about `most` bytes, without
    // waiting. False once the stream has ended or cannot be read: nothing more will come.
    bool ReadWaiting(std::string& bytes, std::size_t most);

    // From now on calls `onReadable` from the event loop whenever more may be read, or the end has come,
    // until Stop().
    void Watch(std::function<void()> onReadable);
    void Stop();

private:
    struct State;  // the system's form of the stream and its watch
    std::shared_ptr<State> state_;
};
