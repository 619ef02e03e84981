// A writer stream for tests that records the ids of every identity message.
#pragma once

#include <cstdint>
#include <vector>

#include "data/unique_id.h"
#include "writer/writer_message.h"
#include "writer/writer_stream.h"

namespace hxtest {

class RecordingStream : public WriterStream {
public:
    int pushMessage(pwr::WriterMessage& message) override {
        std::vector<std::uint64_t> ids;
        if (auto* idMessage = dynamic_cast<pwr::IdMessage*>(&message)) {
            for (const pwr::UniqueId* id : idMessage->getIds()) {
                ids.push_back(id->getId());
            }
        }
        messages.push_back(ids);
        return 0;
    }

    std::vector<std::vector<std::uint64_t>> messages;
};

}  // namespace hxtest
