// The stream that fans writer messages out to the writer plug-ins of a run.
// Until writers are attached, a push is refused with a warning.
#pragma once

namespace pwr {
class WriterMessage;
}

class WriterStream {
public:
    virtual ~WriterStream() = default;
    // 0 when handed to the writers; -1 when no writer plug-ins are set up.
    virtual int pushMessage(pwr::WriterMessage& message);
};
