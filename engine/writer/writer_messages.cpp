/*
 * Stores what the text, note and container messages carry. A text message also acts: it picks up
 * the environment's stream when built and pushes itself on each setMessage. Container info keeps
 * bare pointers to notes and tables, so those must outlive its use.
 */
#include "base/log.h"
#include "environment/plugin_environment.h"
#include "writer/metric_container_info_message.h"
#include "writer/text_message.h"
#include "writer/text_notes.h"
#include "writer/writer_stream.h"

namespace pwr {

// The stream is looked up once, here, so the environment must hold it before any text message is
// built.
TextMessage::TextMessage() : m_stream(g_pluginEnvironment ? g_pluginEnvironment->writerStream : nullptr) {
    if (m_stream == nullptr) {
        throw "ERROR: Writer stream is not initialized";
    }
}

int TextMessage::setMessage(const std::string& text) {
    m_text = text;
    return m_stream->pushMessage(*this);
}

int TextNotes::addNote(const std::string& text, TextLocation location) {
    // The warning does not stop the store: location 2 gets its own map entry behind 0 and 1.
    if (location >= 2) {
        PW_LOG(2, "WARNING: Couldn't set text to be displayed\n");
    }
    m_notes[location].push_back(text);
    return 0;
}

int MetricContainerInfoMessage::setTextInfo(const TextNotes* notes) {
    m_textInfo = notes;
    return 0;
}

int MetricContainerInfoMessage::setContainerHeader(const std::string& name) {
    const std::string line(name.size(), '=');
    m_containerHeader = line + "\n" + name + "\n" + line;
    return 0;
}

int MetricContainerInfoMessage::addStaticTableRowInfo(const TableMessage* table) {
    m_staticRows = table;
    return 0;
}

int MetricContainerInfoMessage::setTimelineTableToDisplay(TimelineTableType type) {
    m_timeline = type;
    return 0;
}

int MetricContainerInfoMessage::setMetricFeatureTag(const std::string& tag) {
    m_featureTag = tag;
    return 0;
}

int MetricContainerInfoMessage::setMetricContainerTag(const std::string& tag) {
    m_containerTag = tag;
    return 0;
}

}  // namespace pwr
