#include "writer/writer_stream.h"

#include "base/log.h"

int WriterStream::pushMessage(pwr::WriterMessage&) {
    PW_LOG(2, "WARNING: No plugins setup for stream\n");
    return -1;
}
