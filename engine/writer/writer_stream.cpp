/*
 * Passes each message or metric to the writers in the registry, one after the other, and folds
 * their answers into one result, so a failing writer never keeps the later ones from being called.
 * Messages are dispatched on their type value, metrics go straight to the writer. The registry and
 * the attached metrics are held by pointer only, and nothing here locks.
 */
#include "writer/writer_stream.h"

#include <algorithm>

#include "base/log.h"
#include "messages/metric.h"
#include "messages/table_message.h"
#include "plugins/writer_plugin.h"
#include "writer/metric_container_info_message.h"
#include "writer/text_message.h"

WriterStream::WriterStream(const Registry* writers, const std::set<pwr::TableClass>& tableClasses)
    : m_writers(writers), m_tableClasses(tableClasses) {}

WriterStream::~WriterStream() {
    // This walks m_metrics itself, so releaseStream must not attach or detach on this stream,
    // which would invalidate the iteration.
    for (pwr::Metric* metric : m_metrics) {
        metric->releaseStream();
    }
}

void WriterStream::attach(pwr::Metric* metric) { m_metrics.push_back(metric); }

void WriterStream::detach(pwr::Metric* metric) {
    // Removes every entry for this metric; one that was not attached changes nothing.
    m_metrics.erase(std::remove(m_metrics.begin(), m_metrics.end(), metric), m_metrics.end());
}

void WriterStream::pushPendingPoints() {
    for (pwr::Metric* metric : m_metrics) {
        metric->pushPendingPoint();
    }
}

int WriterStream::pushMessage(pwr::WriterMessage& message) {
    if (m_writers == nullptr) {
        PW_LOG(2, "WARNING: No plugins setup for stream\n");
        return -1;
    }
    int result = 0;
    for (WriterPlugin* writer : *m_writers) {
        if (pushMessageToPlugin_i(message, writer) != 0) {
            PW_LOG(2, "WARNING: Unable to push message %u to writer plugin\n", message.getId());
            result = 1;
        }
    }
    // The reset waits until the loop is over because all writers read the same cells. It also
    // happens after a writer failed, so those rows are not kept for a second push.
    if (message.getMessageType() == pwr::MESSAGE_TABLE) {
        static_cast<pwr::TableMessage&>(message).resetData();
    }
    return result;
}

int WriterStream::pushMessage(const pwr::Metric* metric) {
    if (metric == nullptr) {
        PW_LOG(2, "WARNING: Error pushing null Metric object to Writer stream.\n");
        return 1;
    }
    if (m_writers == nullptr) {
        PW_LOG(2, "WARNING: No plugins setup for writer stream.\n");
        return 1;
    }
    int result = 0;
    for (WriterPlugin* writer : *m_writers) {
        if (writer->writeMessage(*metric) != 0) {
            PW_LOG(2, "WARNING: Unable to push Metric object to writer plugin\n");
            result = 1;
        }
    }
    return result;
}

int WriterStream::pushTextMessage(const std::string& text) {
    // The message finds its stream through the plug-in environment, so the environment's stream
    // does the push, and construction throws when there is none.
    pwr::TextMessage message;
    return message.setMessage(text);
}

int WriterStream::pushMessageToPlugin_i(pwr::WriterMessage& message, WriterPlugin* writer) {
    switch (message.getMessageType()) {
    case pwr::MESSAGE_TABLE:
        // A cast to a reference throws std::bad_cast if a message answers a type that its class
        // does not match.
        return writer->writeMessage(dynamic_cast<const pwr::TableMessage&>(message));
    case pwr::MESSAGE_ID:
        return writer->writeMessage(dynamic_cast<const pwr::IdMessage&>(message));
    case pwr::MESSAGE_TEXT:
    // A header text is a TextMessage too, so both take the same overload and the writer tells them
    // apart by type.
    case pwr::MESSAGE_HEADER_TEXT:
        return writer->writeMessage(dynamic_cast<const pwr::TextMessage&>(message));
    case pwr::MESSAGE_SYSTEM:
        return writer->writeMessage(dynamic_cast<const pwr::SystemMessage&>(message));
    case pwr::MESSAGE_METRIC_CONTAINER_INFO:
        return writer->writeMessage(dynamic_cast<const pwr::MetricContainerInfoMessage&>(message));
    // An unknown type reaches no writer and still counts as success.
    default:
        return 0;
    }
}

int WriterStream::flush() {
    if (m_writers == nullptr) {
        return 0;
    }
    int result = 0;
    for (WriterPlugin* writer : *m_writers) {
        if (writer->fini() != 0) {
            result = 1;
        }
    }
    return result;
}
